// The operations every index kind offers the router.
//
// `entryPage` is the index's entry page (a B+tree root, or the first chain page); 0 means
// the index has no page yet. Operations that take it by reference store a new id there
// when it changes, and the caller writes the index definition back when it did. Handlers
// hold no state of their own beyond options fixed when the database opens.
//
// Every page save's error reaches the caller: an operation that returns an Error returns
// the first failed save, and the statement around it rolls back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "vorn/errors.h"
#include "vorn/types.h"
#include "storage/page.h"

namespace vorn::index {
using page::HandleDb;

// The row an operation acts on: the one of this primary key id, or (nullopt) any row
// stored under the key.
using PKFilter = std::optional<uint64_t>;
inline constexpr std::nullopt_t AnyPK = std::nullopt;

// Makes an index from every row of its table at once (IndexHandler::Builder).
class IndexBuilder {
 public:
  virtual ~IndexBuilder() = default;
  // One row, as Insert takes it; nothing is written yet.
  virtual Error Add(ByteView indexKey, uint64_t pkID, ByteView rowData) = 0;
  // Writes the index of every row added into the empty index (entryPage 0, the caller
  // makes sure), and stores its entry page there.
  // A save error is returned, and the statement undoes the pages written before it.
  virtual Error Finish(const HandleDb& h, uint32_t& entryPage) = 0;
};

class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Adds the row (time and primary kinds) or the (key, pkID) entry (other kinds).
  // Returns the entry page after the insert, or 0 and the error.
  virtual std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                            uint64_t pkID, ByteView rowData) const = 0;
  // A hint, given before the indexes ahead of this one take a row, that an insert whose
  // index key starts with keyStart (the key's bytes as the row holds them) follows: a kind
  // may start fetching what that insert will read, so that the fetch overlaps their work.
  // It changes nothing and leaves every error to the insert. Prepares() tells whether a
  // kind does anything here, so that the caller looks for keys for those kinds only.
  virtual bool Prepares() const { return false; }
  virtual void Prepare(const HandleDb&, uint32_t /*entryPage*/, ByteView /*keyStart*/) const {}
  // One row of a batch: its key for this index, its primary key id and its bytes.
  struct BatchItem {
    ByteView key;
    uint64_t pkID;
    ByteView rowData;
  };
  // Adds the rows of a batch in order, each as Insert would. The first error stops (the
  // statement around it undoes the rest). This default inserts them one by one; a kind
  // may place runs of them at once, with the same result.
  virtual Error InsertBatch(const HandleDb& h, uint32_t& entryPage, std::span<const BatchItem> items) const {
    for (const BatchItem& it : items) {
      if (Error err = Insert(h, entryPage, it.key, it.pkID, it.rowData).second) return err;
    }
    return Error();
  }
  // Time and primary kinds: a copy of a stored row (8-byte big-endian id, then the row
  // bytes). Other kinds: the 8 big-endian bytes of a primary key id. With AnyPK, a row or
  // entry whose key equals indexKey; with a pkID, only the row or entry of that id (see
  // each handler for where it looks). Absence is ErrNotFound; a page that cannot be read
  // or is damaged gives its own error (read error, "corrupt page N"), never ErrNotFound.
  virtual std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                       PKFilter pkID) const = 0;
  // Find for callers that only ask whether a row is there: every error counts as absent.
  // The row operations use Find, which keeps damage apart from absence.
  std::pair<Bytes, bool> Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey, PKFilter pkID) const {
    auto [row, err] = Find(h, entryPage, indexKey, pkID);
    if (err) return {Bytes(), false};
    return {std::move(row), true};
  }
  // Holding kinds: the stored row of pkID, looked for only on the data pages that may hold
  // rows of key (O(log n) pages, no other page scanned); ErrNotFound when it is not there.
  // Other kinds have no rows: ErrNotFound.
  virtual std::pair<Bytes, Error> FindAt(const HandleDb&, uint32_t, ByteView, uint64_t) const {
    return {Bytes(), ErrNotFound};
  }
  // Removes a row or entry chosen as Search chooses it; ErrNotFound when there is none.
  virtual Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const = 0;
  // A builder, for a kind that makes an index over many rows faster at once than by one
  // Insert each (the secondary tree, bottom-up); nullptr for the others.
  virtual std::unique_ptr<IndexBuilder> Builder() const { return nullptr; }
  // The kind's own update by key (see each handler).
  virtual Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                       uint64_t pkID) const = 0;
};

}  // namespace vorn::index
