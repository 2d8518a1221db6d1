// The secondary B+tree index (kinds IndexTypeStr and IndexTypeBTree): a thin adapter that
// builds (key, pkID) entries for the secondary tree and keeps the root id current. The
// index keeps no rows; a search yields the 8 big-endian bytes of a primary key id. For an
// index of the holding-key form the router passes (field key, holding key) as the key
// (docs/btree.md); the tree treats it as any key.
#pragma once

#include <cstdint>
#include <utility>

#include "vorn/errors.h"
#include "index/btree/node.h"
#include "index/index_handler.h"

namespace vorn::index {

class BTreeHandler : public IndexHandler {
 public:
  // The tree splits its nodes by treeOpts.
  explicit BTreeHandler(const btree::TreeOptions& treeOpts) : treeOpts_(treeOpts) {}

  // Adds the entry (indexKey, pkID); rowData is not used.
  std::pair<uint32_t, Error> Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                                    ByteView rowData) const override;
  // The 8 big-endian bytes of a primary key id stored under indexKey (AnyPK), or of pkID
  // when the entry (indexKey, pkID) exists.
  std::pair<Bytes, Error> Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                PKFilter pkID) const override;
  // Removes the entry Search would find; ErrNotFound when none.
  Error Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const override;
  // Builds the tree bottom-up (btree/bulk.h) from the (key, pkID) of every row added.
  std::unique_ptr<IndexBuilder> Builder() const override;
  // Removes the entry of pkID under oldKey and stores (oldKey, pkID) again. When no entry of
  // pkID is under oldKey: ErrNotFound, nothing inserted.
  Error Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID) const override;

 private:
  btree::TreeOptions treeOpts_;
};

}  // namespace vorn::index
