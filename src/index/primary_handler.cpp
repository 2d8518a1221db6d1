#include "index/primary_handler.h"

#include "index/btree/primary.h"
#include "index/data_page.h"
#include "common/byte_order.h"

namespace vorn::index {

namespace {

constexpr uint32_t kFieldOffset = 9;  // the row's first field inside a stored row

// After a row was marked deleted on dp (reached through tree key `key`): the last live row
// takes the page's tree entry with it and the page is freed; otherwise the page is saved.
Error finishDelete(const HandleDb& h, uint32_t& entryPage, datapage::DataPage& dp, ByteView key) {
  if (!dp.AllDeleted()) {
    dp.Save();
    return Error();
  }
  btree::PKDeleteResult r = btree::BTreePKDelete(entryPage, key, h);
  if (r.err) return r.err;
  entryPage = r.root;
  h.FreePage(dp.PageID());
  return Error();
}

// The data page the tree maps key to, or null when the key is absent or the page unreadable.
std::unique_ptr<datapage::DataPage> pageFor(const HandleDb& h, uint32_t root, ByteView key) {
  auto [dpID, found] = btree::BTreePKSearch(root, key, h);
  if (!found) return nullptr;
  auto [dp, err] = datapage::DataPage::Load(h, dpID);
  if (err) return nullptr;
  return std::move(dp);
}

}  // namespace

std::pair<uint32_t, Error> PrimaryHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                  uint64_t pkID, ByteView rowData) {
  Bytes stored = util::EncodeBE64(pkID);
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  return insertPrebuilt(h, entryPage, indexKey, stored);
}

std::pair<uint32_t, Error> PrimaryHandler::insertPrebuilt(const HandleDb& h, uint32_t& entryPage,
                                                          ByteView indexKey, ByteView storeRowData) {
  if (indexKey.size() != btree::btPKKeyLen) return {0, btree::ErrKeyLength};
  // Refuse before anything is allocated: a present key would leave the new page unnamed.
  btree::PKLookup existing = btree::BTreePKLookup(entryPage, indexKey, h);
  if (existing.err) return {0, existing.err};
  if (existing.found) return {0, ErrKeyExists};
  if (storeRowData.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};

  std::unique_ptr<datapage::DataPage> dp = datapage::DataPage::New(h);
  if (Error err = dp->AppendRow(storeRowData)) {
    h.FreePage(dp->PageID());
    return {0, err};
  }
  dp->Save();
  btree::PKInsertResult r = btree::BTreePKInsert(entryPage, indexKey, dp->PageID(), h);
  if (r.err || r.found) {
    h.FreePage(dp->PageID());
    return {0, r.err ? r.err : ErrKeyExists};
  }
  entryPage = r.root;
  return {r.root, Error()};
}

std::pair<Bytes, bool> PrimaryHandler::Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) {
  if (entryPage == 0) return {Bytes(), false};
  auto dp = pageFor(h, entryPage, indexKey);
  if (!dp) return {Bytes(), false};
  return dp->FindRowByIndexKey(indexKey, kFieldOffset);
}

Error PrimaryHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) {
  if (entryPage == 0) return ErrNotFound;
  if (auto dp = pageFor(h, entryPage, indexKey)) {
    if (dp->DeleteByIndexKey(indexKey, kFieldOffset) || dp->DeleteByPK(indexKey)) {
      return finishDelete(h, entryPage, *dp, indexKey);
    }
  }
  return btree::ScanAndDelete(entryPage, h, indexKey, indexKey);
}

Error PrimaryHandler::DeleteByPK(const HandleDb& h, uint32_t& entryPage, uint64_t pkID) {
  if (entryPage == 0) return ErrNotFound;
  Bytes pk = util::EncodeBE64(pkID);
  if (auto dp = pageFor(h, entryPage, pk); dp && dp->DeleteByPK(pk)) return finishDelete(h, entryPage, *dp, pk);
  return btree::ScanAndDeleteByPK(entryPage, h, pk);
}

Error PrimaryHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView, ByteView rowData, uint64_t pkID) {
  if (entryPage == 0) return ErrNotFound;
  Bytes pk = util::EncodeBE64(pkID);
  Bytes stored = pk;
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  if (auto dp = pageFor(h, entryPage, pk); dp && !dp->UpdateByPK(pk, stored)) return Error();
  return btree::ScanAndUpdate(entryPage, h, pk, stored);
}

std::pair<Bytes, bool> PrimaryHandler::SearchEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                   uint64_t pkID) {
  if (entryPage == 0) return {Bytes(), false};
  Bytes pk = util::EncodeBE64(pkID);
  if (auto dp = pageFor(h, entryPage, indexKey)) {
    auto found = dp->FindRowByPKAnyOrder(pk);
    if (found.second) return found;
  }
  return btree::ScanFindByPK(entryPage, h, pk);
}

Error PrimaryHandler::DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, uint64_t pkID) {
  if (entryPage == 0) return ErrNotFound;
  Bytes pk = util::EncodeBE64(pkID);
  if (auto dp = pageFor(h, entryPage, indexKey); dp && dp->DeleteByPK(pk)) {
    return finishDelete(h, entryPage, *dp, indexKey);
  }
  return btree::ScanAndDeleteByPK(entryPage, h, pk);
}

}  // namespace vorn::index
