#include "index/btree_handler.h"

#include "index/btree/secondary.h"
#include "common/byte_order.h"

namespace vorn::index {

std::pair<uint32_t, Error> BTreeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                uint64_t pkID, ByteView) const {
  Bytes entry(indexKey.begin(), indexKey.end());
  Bytes pk = util::EncodeBE64(pkID);
  entry.insert(entry.end(), pk.begin(), pk.end());
  auto [root, err] = btree::SBTInsert(entryPage, entry, h, treeOpts_);
  if (err) return {0, err};
  entryPage = root;
  return {root, Error()};
}

std::pair<Bytes, bool> BTreeHandler::Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                            PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), false};
  if (pkID) {
    if (!btree::SBTContains(entryPage, indexKey, *pkID, h)) return {Bytes(), false};
    return {util::EncodeBE64(*pkID), true};
  }
  auto [pk, found] = btree::SBTSearch(entryPage, indexKey, h);
  if (!found) return {Bytes(), false};
  return {util::EncodeBE64(pk), true};
}

Error BTreeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  if (!pkID) {
    auto [pk, found] = btree::SBTSearch(entryPage, indexKey, h);
    if (!found) return ErrNotFound;
    pkID = pk;
  }
  auto [root, err] = btree::SBTDeleteWithPKID(entryPage, indexKey, *pkID, h);
  if (err) return err;
  entryPage = root;
  return Error();
}

Error BTreeHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                           uint64_t pkID) const {
  if (Error err = Delete(h, entryPage, oldKey, pkID)) return err;
  return Insert(h, entryPage, oldKey, pkID, rowData).second;
}

}  // namespace vorn::index
