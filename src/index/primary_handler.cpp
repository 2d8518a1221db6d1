#include "index/primary_handler.h"

#include "index/btree/primary.h"
#include "index/data_page.h"
#include "common/byte_order.h"

namespace vorn::index {

namespace {

using datapage::DataPage;

constexpr uint32_t kFieldOffset = 9;  // the row's first field inside a stored row

// The data page the tree maps key to; null with no error when the key is absent, or the
// error of a read or of a damaged node or page.
std::pair<std::unique_ptr<DataPage>, Error> pageFor(const HandleDb& h, uint32_t root, ByteView key) {
  btree::PKLookup at = btree::BTreePKLookup(root, key, h);
  if (at.err || !at.found) return {nullptr, at.err};
  return DataPage::Load(h, at.dpID);
}

}  // namespace

std::pair<uint32_t, Error> PrimaryHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                  uint64_t pkID, ByteView rowData) const {
  if (indexKey.size() != btree::btPKKeyLen) return {0, btree::ErrKeyLength};
  // Refuse before anything is allocated: a present key would leave the new page unnamed.
  btree::PKLookup existing = btree::BTreePKLookup(entryPage, indexKey, h);
  if (existing.err) return {0, existing.err};
  if (existing.found) return {0, ErrKeyExists};
  if (8 + rowData.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};

  Bytes stored = util::EncodeBE64(pkID);
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  std::unique_ptr<DataPage> dp = DataPage::New(h);
  Error err = dp->AppendRow(stored);
  if (!err) err = dp->Save();
  if (err) {
    h.FreePage(dp->PageID());
    return {0, err};
  }
  btree::PKInsertResult r = btree::BTreePKInsert(entryPage, indexKey, dp->PageID(), h, treeOpts_);
  if (r.err || r.found) {
    h.FreePage(dp->PageID());
    return {0, r.err ? r.err : ErrKeyExists};
  }
  entryPage = r.root;
  return {r.root, Error()};
}

std::pair<Bytes, Error> PrimaryHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                             PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  auto [dp, err] = pageFor(h, entryPage, indexKey);
  if (err) return {Bytes(), err};
  if (!pkID) {
    if (!dp) return {Bytes(), ErrNotFound};
    auto [row, found] = dp->FindRow(DataPage::RowKey::ByField(indexKey, kFieldOffset));
    if (!found) return {Bytes(), ErrNotFound};
    return {std::move(row), Error()};
  }
  Bytes pk = util::EncodeBE64(*pkID);
  if (dp) {
    auto found = dp->FindRow(DataPage::RowKey::ByPK(pk));
    if (found.second) return {std::move(found.first), Error()};
  }
  return btree::ScanFind(entryPage, h, pk);
}

Error PrimaryHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  // AnyPK takes indexKey as the row's first field, or else as its primary key id.
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes(indexKey.begin(), indexKey.end());
  auto del = [&](DataPage& dp) -> Error {
    Error err = pkID ? Error(ErrNotFound) : dp.DeleteRow(DataPage::RowKey::ByField(indexKey, kFieldOffset));
    return err == ErrNotFound ? dp.DeleteRow(DataPage::RowKey::ByPK(pk)) : err;
  };
  return btree::DeleteRowAndPage(entryPage, h, treeOpts_, indexKey, del);
}

Error PrimaryHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView, ByteView rowData,
                             uint64_t pkID) const {
  if (entryPage == 0) return ErrNotFound;
  Bytes pk = util::EncodeBE64(pkID);
  Bytes stored = pk;
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  auto [dp, lerr] = pageFor(h, entryPage, pk);
  if (lerr) return lerr;
  if (dp) {
    Error err = dp->UpdateRow(DataPage::RowKey::ByPK(pk), stored);
    // Not found, or too large for its slot here: the scan below decides.
    if (!err || !(err == ErrNotFound || err == datapage::errRowTooLarge)) return err;
  }
  return btree::ScanAndUpdate(entryPage, h, pk, stored);
}

}  // namespace vorn::index
