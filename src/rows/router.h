// The router: how a table's row changes and lookups reach its indexes.
//
// Kinds 1 (time) and 2 (primary) hold the stored rows (8-byte big-endian primary key id,
// then the row bytes); every other kind maps a key to a primary key id. Every change
// keeps all indexes of the table in agreement: a deleted row leaves every index, an
// updated row reads the same through every index. The table runs each operation as a
// statement, so an error from any index undoes what the earlier ones did.
//
// Each index is reached through the handler the registry holds for its kind; an index
// whose entry page a handler moves has its definition written back to the index catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/table_state.h"
#include "index/registry.h"
#include "storage/page.h"
#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn::core {

class Router {
 public:
  // Routes the rows of `table` (its index catalog, fields and schema versions) through the
  // handlers of `registry`; both outlive the router.
  Router(TableState& table, const index::IndexRegistry& registry);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Gives a new row to every live index whose key the row has. The first error stops.
  // The first insert after the table is opened checks pkID against the largest id the
  // table's first holding index stores: a lowered NextRowID counter is Error::Corrupt.
  // A row of a version the time and primary indexes cannot hold (checkHoldable) is
  // Error::Corrupt, as is one for InsertRows and the new row of UpdateByKey.
  Error InsertRow(uint64_t pkID, ByteView rowData);
  // Gives n rows of rowSize bytes each (rows, back to back), with ids firstID, firstID + 1,
  // ..., to every live index as InsertRow would, one index after the other: each index
  // takes the whole batch at once (IndexHandler::InsertBatch). The first error stops.
  Error InsertRows(uint64_t firstID, ByteView rows, size_t rowSize);
  // The stored row (8-byte big-endian id, then the row bytes) found through the named
  // index; a secondary hit is resolved through the table's first time or primary index.
  // The row is checked to be the one the index promised: it gives the index indexKey, and
  // a resolved row has the id the secondary entry names; otherwise Error::Corrupt.
  // ErrIndexNotFound when no index has the name, ErrKeyWrongLength for a key of another
  // length than the index's field; ErrNotFound when its kind or the key is unknown, or a secondary entry names
  // an id no holding index has (a table without one, or an index defined before it);
  // read errors and damage are passed up.
  std::pair<Bytes, Error> Find(std::string_view idxName, ByteView indexKey);
  // The stored row of a primary key id, from the table's first time or primary index;
  // ErrNotFound when none holds it.
  std::pair<Bytes, Error> Resolve(uint64_t pkID);
  // The first step of Resolve alone: the stored row of pkID found by halving over the
  // holding index's data pages by their id bounds, or empty when that guess misses (rows
  // that arrived out of order); never looks further. O(log n) pages when it finds the row.
  std::pair<Bytes, Error> ResolveByBounds(uint64_t pkID);
  // Find and Resolve with every error counted as absence (no wrong row either way).
  std::pair<Bytes, bool> SearchByIndex(std::string_view idxName, ByteView indexKey);
  std::pair<Bytes, bool> ResolveByPK(uint64_t pkID);
  // Deletes the row that the named index finds under indexKey (checked as Find checks it)
  // from every index of the table and returns its id. ErrIndexNotFound and
  // ErrKeyWrongLength as for Find; ErrNotFound when its kind or the key is unknown. An index that must hold the row (defined before it was
  // inserted) and does not is damage: Error::Corrupt, and the statement is undone.
  std::pair<uint64_t, Error> DeleteByKey(std::string_view idxName, ByteView indexKey);
  // Replaces row pkID, currently oldRow, by newRow in every index: in place where its key
  // stays, moved where its key changes. A row whose version the table does not know, or
  // an index that must hold the row and does not, is Error::Corrupt. An index that does
  // not hold row pkID (defined before back-fill existed) is left as it is: no other row
  // of the same key is ever changed in its place.
  Error UpdateByKey(uint64_t pkID, ByteView oldRow, ByteView newRow);

  // True when the table has a time or primary index, which stores the rows themselves.
  bool HasHoldingIndex() { return firstHolding() != nullptr; }
  // Gives every row the table holds to the index `meta` (just defined, still empty), as
  // an insert would have (a kind with a builder, the secondary tree, is built from all of
  // them at once). Rows come from the table's first time or primary index; a table
  // without one has none to give. The first error stops (ErrKeyExists for a
  // primary index over duplicate keys); the table's statement undoes the rest. Returns
  // the smallest id given, 0 when none was.
  std::pair<uint64_t, Error> BackFill(IndexMeta& meta);

  // Forgets what the router remembers of the indexes' pages: after a statement is rolled
  // back, and after an index is defined.
  void Forget() {
    primaryDPs_.reset();
    holdable_.reset();
  }

  // ---- Retention (src/rows/retention.cpp) ----
  // The live definition named idxName, or nullptr.
  IndexMeta* FindIndex(std::string_view idxName);
  // True when an index other than `except` needs each row removed one at a time.
  bool OthersNeedRows(const IndexMeta& except);
  // Removes the row pkID (row bytes rowData) from every live index but `except`, under the
  // key the row gives each, as DeleteByKey does with the indexes it did not find the row
  // through (an index that must hold the row and does not is Error::Corrupt).
  Error DeleteFromOthers(const IndexMeta& except, uint64_t pkID, ByteView rowData);
  const page::HandleDb& Handle() const { return handle_; }
  const index::IndexRegistry& Registry() const { return registry_; }
  // ---- end Retention ----

 private:
  IndexMeta* firstHolding();
  std::pair<std::vector<uint32_t>, Error> dataPageIDs(const IndexMeta& meta);
  std::pair<uint64_t, Error> largestStoredID();
  Error checkIDsAbove(uint64_t firstID);
  // Error::Corrupt when rows of this version and size cannot be held by the table's time
  // and primary indexes: the version lacks their key field or keeps it past the first slot.
  Error checkHoldable(uint8_t version, size_t rowSize) const;
  std::pair<std::optional<Bytes>, Error> keyOf(ByteView rowData, const IndexMeta& meta) const;
  // Where keyOf finds the key in a row of this version and size: offset and width.
  std::pair<std::optional<std::pair<size_t, size_t>>, Error> keySlot(uint8_t version, size_t rowSize,
                                                                     const IndexMeta& meta) const;
  // Where field fid lies in a row of this version and size: offset and width.
  std::pair<std::optional<std::pair<size_t, size_t>>, Error> fieldSlot(uint8_t version, size_t rowSize, uint8_t fid,
                                                                       uint32_t where) const;
  std::pair<std::optional<Bytes>, Error> entryKeyOf(ByteView rowData, const IndexMeta& meta) const;
  std::pair<std::optional<Bytes>, Error> fieldOf(ByteView rowData, uint8_t fid, uint32_t where) const;
  // As keyOf and fieldOf, the bytes in the row instead of a copy (valid while rowData is).
  std::pair<std::optional<ByteView>, Error> keyView(ByteView rowData, const IndexMeta& meta) const;
  std::pair<std::optional<ByteView>, Error> fieldView(ByteView rowData, uint8_t fid, uint32_t where) const;
  std::pair<Bytes, Error> resolveAt(const IndexMeta& meta, ByteView hk, uint64_t pkID);
  struct SecondaryHit {
    uint64_t pkID = 0;
    Bytes stored;  // the row (id, then row bytes)
    Bytes entryKey;
  };
  std::pair<SecondaryHit, Error> findHoldingForm(const IndexMeta& meta, ByteView indexKey);
  Error checkMiss(const IndexMeta& meta) const;
  std::pair<IndexMeta*, Error> namedIndex(std::string_view idxName, ByteView indexKey);
  Error checkHit(const IndexMeta& meta, ByteView stored, ByteView indexKey, std::optional<uint64_t> wantID) const;
  template <typename Fn>
  auto withEntryPage(IndexMeta& meta, const index::IndexHandler& h, Fn&& fn) -> decltype(fn(h, meta.EntryPage));

  TableState& table_;
  const page::HandleDb& handle_;
  const index::IndexRegistry& registry_;
  // Data page ids of the governing index, in the order it lists them; filled on first use,
  // dropped with every write.
  std::optional<std::vector<uint32_t>> primaryDPs_;
  // The last rows checkHoldable passed, with the number of index definitions it saw (an
  // index is only ever added, or taken back by a rollback, which Forget follows): a
  // table's rows share a version, so each insert need not walk the definitions again.
  struct Holdable {
    uint8_t version;
    size_t rowSize, metas;
  };
  mutable std::optional<Holdable> holdable_;
  // The id bounds of those pages as ResolveByBounds read them (same positions; filled as
  // the halving reads a page, valid as long as the list is).
  struct PageBounds {
    bool known = false;
    bool empty = false;
    uint64_t min = 0, max = 0;
  };
  std::vector<PageBounds> dpBounds_;
  // The first insert compared its id with the stored ones.
  bool idsChecked_ = false;
};

}  // namespace vorn::core
