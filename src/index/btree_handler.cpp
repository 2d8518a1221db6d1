#include "index/btree_handler.h"

#include "index/btree/secondary.h"
#include "common/byte_order.h"

namespace vorn::index {

std::pair<uint32_t, Error> BTreeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                uint64_t pkID, ByteView) {
  Bytes entry(indexKey.begin(), indexKey.end());
  Bytes pk = util::EncodeBE64(pkID);
  entry.insert(entry.end(), pk.begin(), pk.end());
  auto [root, err] = btree::SBTInsert(entryPage, entry, h);
  if (err) return {0, err};
  entryPage = root;
  return {root, Error()};
}

std::pair<Bytes, bool> BTreeHandler::Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) {
  if (entryPage == 0) return {Bytes(), false};
  auto [pk, found] = btree::SBTSearch(entryPage, indexKey, h);
  if (!found) return {Bytes(), false};
  return {util::EncodeBE64(pk), true};
}

Error BTreeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) {
  if (entryPage == 0) return ErrNotFound;
  auto [pk, found] = btree::SBTSearch(entryPage, indexKey, h);
  if (!found) return ErrNotFound;
  return DeleteEntry(h, entryPage, indexKey, pk);
}

Error BTreeHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                           uint64_t pkID) {
  if (Error err = DeleteEntry(h, entryPage, oldKey, pkID)) return err;
  return Insert(h, entryPage, oldKey, pkID, rowData).second;
}

std::pair<Bytes, bool> BTreeHandler::SearchEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                 uint64_t pkID) {
  if (entryPage == 0) return {Bytes(), false};
  return btree::SBTContains(entryPage, indexKey, pkID, h) ? std::make_pair(util::EncodeBE64(pkID), true)
                                                           : std::make_pair(Bytes(), false);
}

Error BTreeHandler::DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID) {
  if (entryPage == 0) return ErrNotFound;
  auto [root, err] = btree::SBTDeleteWithPKID(entryPage, indexKey, pkID, h);
  if (err) return err;
  entryPage = root;
  return Error();
}

}  // namespace vorn::index
