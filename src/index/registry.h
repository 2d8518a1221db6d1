// The index registry: one handler per index kind, and for the chain-page kinds an entry
// codec that hands out the page-level operations.
//
// Handlers are stateless and shared by every index of every database. `entryPage` is the
// index's entry page (a B+tree root, or the first chain page); 0 means the index has no
// page yet. Operations that take it by reference store a new id there when it changes,
// and the caller writes the index definition back when it did.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::index {
using page::HandleDb;

class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Adds the row (time and primary kinds) or the (key, pkID) entry (other kinds).
  // Returns the entry page after the insert, or 0 and the error.
  virtual std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                            uint64_t pkID, ByteView rowData) = 0;
  // Time and primary kinds: a copy of a stored row (8-byte big-endian id, then the row
  // bytes) whose key equals indexKey. Other kinds: the 8 big-endian bytes of a primary
  // key id stored under indexKey. Absence is not found, never an error.
  virtual std::pair<Bytes, bool> Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) = 0;
  // Removes a row or entry found by key; ErrNotFound when there is none.
  virtual Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) = 0;
  // The kind's own update by key (see each handler).
  virtual Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                       uint64_t pkID) = 0;

  // Row-precise operations, used by the routing when it knows which row it acts on.
  // indexKey is the key the row is stored under in this index.
  //
  // SearchEntry: as Search, but only the row or entry of primary key id pkID.
  virtual std::pair<Bytes, bool> SearchEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                             uint64_t pkID) = 0;
  // DeleteEntry: removes exactly the row or entry of pkID; ErrNotFound when absent.
  virtual Error DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID) = 0;
};

// Page-level operations on the entries of one index chain page and the pages behind
// them. `indexEntries` is a window onto the page's entry area (from byte 32).
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;
  virtual std::pair<uint32_t, Error> CreateDataPage(const HandleDb& h, ByteView key, ByteView rowData) = 0;
  virtual Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key) = 0;
  virtual Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, uint32_t count,
                       ByteView key, uint64_t pkID, ByteView rowData) = 0;
  virtual std::pair<Bytes, bool> Search(const HandleDb& h, std::span<const uint8_t> indexEntries,
                                        uint32_t entryLen, ByteView key) = 0;
  virtual Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key,
                       uint64_t pkID, ByteView rowData) = 0;
};

// Entry codec of a chain-page kind; only DataEntry is used.
class IEntry {
 public:
  virtual ~IEntry() = default;
  virtual std::unique_ptr<IDateEntry> DataEntry() const = 0;
};

// The registry. `Compose` is the process-wide instance, filled before any database opens
// and only read afterwards.
class ComposeType {
 public:
  void RegisterHandler(IndexType t, std::shared_ptr<IndexHandler> handler);
  void Register(IndexType t, std::shared_ptr<IEntry> entry);
  // The handler of a kind, or nullptr when none is registered.
  IndexHandler* GetHandler(IndexType t) const;
  // The entry codec of a kind, or nullptr.
  const IEntry* GetEntryHandler(IndexType t) const;

 private:
  std::unordered_map<IndexType, std::shared_ptr<IndexHandler>> handlers_;
  std::unordered_map<IndexType, std::shared_ptr<IEntry>> entries_;
};

// The registry with every kind registered (built on first use, so no static-order issue).
const ComposeType& Compose();

}  // namespace vorn::index
