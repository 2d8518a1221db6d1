// The primary-key index: every row lives on a row data page of its own, and the index's
// primary-key B+tree maps the row's 8-byte key to that page. The index's entry page is
// the tree's root. A stored row is the 8-byte big-endian primary key id followed by the
// row bytes, so the row's first field sits at offset 9 of the stored row.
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

  // Stores the row on a new data page and maps indexKey (8 bytes) to it. ErrKeyExists
  // when the key is present; on any error nothing stays allocated.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // AnyPK: the stored row whose first field equals indexKey, through the tree.
  // A pkID: the stored row of pkID, looked for on the page indexKey maps to, then on every page.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // AnyPK: deletes the row found by indexKey (as its first field, or else as a primary key
  // id). A pkID: deletes exactly the row of pkID. Either looks on the page indexKey maps to,
  // then scans every data page. A data page left without live rows loses its tree entry
  // and is freed.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Replaces the row of pkID with (pkID, rowData) in place; the tree is not touched and
  // oldKey is not used. ErrNotFound when no data page holds the row or it does not fit.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

 private:
  btree::TreeOptions treeOpts_;
};

}  // namespace vorn::index
