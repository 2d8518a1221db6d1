// The primary-key index: rows live many to a row data page, in key order across pages,
// and the index's primary-key B+tree maps key ranges to pages. A leaf entry's key is the
// lowest key its data page may hold: entry i covers the keys from its own key up to (not
// including) the next entry's, so a row is always on the page of the greatest entry key
// not above its key (inside a page the rows keep the order they arrived in). Files written
// with one row per page (entry key = the row's key) follow the same rule. The index's
// entry page is the tree's root. A stored row is the 8-byte big-endian primary key id
// followed by the row bytes, so the row's first field (the key) sits at offset 9.
//
// An insert appends to the covering page when the row fits. A full page first drops its
// deleted slots; when it is still full, a key above every key of the page (or below the
// first entry) starts a page of its own, and any other splits the page: the upper half of
// its rows by bytes moves to a new page, named by a new entry under its lowest key (or,
// when long rows leave no cut where both halves fit, the rows fill pages in order). A key
// below the first entry that fits the first page takes that entry's key down to itself. A
// delete that leaves a page without live rows frees it and removes its entry.
#pragma once

#include <cstdint>
#include <utility>

#include "vorn/errors.h"
#include "index/btree/node.h"
#include "index/index_handler.h"

namespace vorn::index {

class PrimaryHandler : public IndexHandler {
 public:
  // The tree splits and merges its nodes by treeOpts.
  explicit PrimaryHandler(const btree::TreeOptions& treeOpts) : treeOpts_(treeOpts) {}

  // Stores the row on the page covering indexKey (8 bytes, equal to the row's first
  // field). ErrKeyExists when the key is present; an error leaves the statement to undo.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // AnyPK: the stored row whose first field equals indexKey, through the tree.
  // A pkID: the stored row of pkID, looked for on the page covering indexKey, then on every page.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // The row of pkID on the page covering indexKey only.
  std::pair<Bytes, Error> FindAt(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                 uint64_t pkID) const override;
  // AnyPK: deletes the row found by indexKey (as its first field, or else as a primary key
  // id). A pkID: deletes exactly the row of pkID. Either looks on the page covering
  // indexKey, then scans every data page. A data page left without live rows loses its
  // tree entry and is freed.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Replaces the row of pkID, whose key is oldKey, with (pkID, rowData): on the page
  // covering oldKey only (O(log n) pages). In place when it fits its slot; a longer row is
  // placed again under its key. ErrNotFound when that page does not hold the row.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

 private:
  Error place(const HandleDb& h, uint32_t& root, ByteView key, const Bytes& stored) const;

  btree::TreeOptions treeOpts_;
};

}  // namespace vorn::index
