#include "index/primary_handler.h"

#include <algorithm>
#include <vector>

#include "index/btree/primary.h"
#include "index/data_page.h"
#include "common/byte_order.h"

namespace vorn::index {

namespace {

using datapage::DataPage;

constexpr uint32_t kFieldOffset = 9;  // the row's first field inside a stored row

// The data page covering key and the tree entry naming it; null with no error when no
// page covers it (an empty tree, or a key below every entry), or the error of a read or
// of a damaged node or page.
struct Covering {
  std::unique_ptr<DataPage> dp;
  btree::PKFloor at;
};
std::pair<Covering, Error> pageFor(const HandleDb& h, uint32_t root, ByteView key) {
  btree::PKFloor at = btree::BTreePKFloor(root, key, h);
  if (at.err) {
    Error err = at.err;
    return {Covering{nullptr, std::move(at)}, err};
  }
  if (!at.found || at.below) return {Covering{nullptr, std::move(at)}, Error()};
  auto [dp, err] = DataPage::Load(h, at.dpID);
  return {Covering{std::move(dp), std::move(at)}, err};
}

// The key a stored row gives the index (its first field); "corrupt page" for a row too
// short to have one.
std::pair<ByteView, Error> storedKey(ByteView stored, uint32_t pageID) {
  if (stored.size() < kFieldOffset + btree::btPKKeyLen) return {{}, Error::Corrupt(pageID, "stored row shorter than its key")};
  return {stored.subspan(kFieldOffset, btree::btPKKeyLen), Error()};
}

// Saves a fresh page holding rows and maps key to it.
Error newPageWith(const HandleDb& h, uint32_t& root, const btree::TreeOptions& opts, ByteView key,
                  const std::vector<Bytes>& rows) {
  std::unique_ptr<DataPage> dp = DataPage::New(h);
  Error err;
  for (const Bytes& r : rows) {
    if ((err = dp->AppendRow(r))) break;
  }
  if (!err) err = dp->Save();
  if (err) {
    h.FreePage(dp->PageID());
    return err;
  }
  btree::PKInsertResult r = btree::BTreePKInsert(root, key, dp->PageID(), h, opts);
  if (!r.err && r.found) r.err = Error::Corrupt(r.existing, "tree entry of a new data page already present");
  if (r.err) {
    h.FreePage(dp->PageID());
    return r.err;
  }
  root = r.root;
  return Error();
}

// The entry naming page dpID moves from key `from` down to key `to`.
Error rekey(const HandleDb& h, uint32_t& root, const btree::TreeOptions& opts, ByteView from, ByteView to,
            uint32_t dpID) {
  btree::PKDeleteResult d = btree::BTreePKDelete(root, from, h, opts);
  if (d.err) return d.err;
  if (d.dpID != dpID) return Error::Corrupt(dpID, "tree entry moved under a rekey");
  btree::PKInsertResult r = btree::BTreePKInsert(d.root, to, dpID, h, opts);
  if (!r.err && r.found) r.err = Error::Corrupt(r.existing, "tree entry already present under a rekey");
  if (r.err) return r.err;
  root = r.root;
  return Error();
}

// Rewrites dp with rows (in the order given) and saves it.
Error rewrite(DataPage& dp, const std::vector<Bytes>& rows) {
  if (Error err = dp.Clear()) return err;
  for (const Bytes& r : rows) {
    if (Error err = dp.AppendRow(r)) return err;
  }
  return dp.Save();
}

// Room the rows take as slots of one page; a page takes them when HdrSize plus this stays
// below the page size (a slot ending exactly at the end of the page does not fit).
uint64_t slotBytes(const std::vector<Bytes>& rows, size_t from, size_t to) {
  uint64_t n = 0;
  for (size_t i = from; i < to; i++) n += 4 + rows[i].size();
  return n;
}

// Where rows in key order are cut into pages (data_page.h), for the split's middle cut the
// fewest rows holding half the bytes.
std::vector<size_t> splitCuts(const std::vector<Bytes>& rows) {
  std::vector<uint32_t> lens;
  lens.reserve(rows.size());
  for (const Bytes& r : rows) lens.push_back(static_cast<uint32_t>(r.size()));
  return datapage::SplitCuts(lens, datapage::SplitMiddle::LowerAtLeastHalf);
}

}  // namespace

// Adds the stored row to the page covering key (see primary_handler.h for the rule).
Error PrimaryHandler::place(const HandleDb& h, uint32_t& root, ByteView key, const Bytes& stored) const {
  btree::PKFloor at = btree::BTreePKFloor(root, key, h);
  if (at.err) return at.err;
  if (!at.found) return newPageWith(h, root, treeOpts_, key, {stored});
  auto [dp, lerr] = DataPage::Load(h, at.dpID);
  if (lerr) return lerr;
  if (dp->FindRow(DataPage::RowKey::ByField(key, kFieldOffset)).second) return ErrKeyExists;
  // Room left on the page: append (a key below the first entry takes that entry down).
  if (!dp->IsFull(static_cast<uint32_t>(stored.size()))) {
    if (Error err = dp->AppendRow(stored)) return err;
    if (Error err = dp->Save()) return err;
    return at.below ? rekey(h, root, treeOpts_, at.key, key, at.dpID) : Error();
  }
  // A full page: its live rows and the new one, in key order.
  std::vector<Bytes> rows;
  Error rowErr;
  dp->ForEachRow([&](ByteView r) {
    rows.emplace_back(r.begin(), r.end());
    return true;
  });
  bool above = true;  // the new key is above every key on the page
  for (const Bytes& r : rows) {
    auto [k, kerr] = storedKey(r, dp->PageID());
    if (kerr) return kerr;
    if (btree::btCmp(k, key) > 0) above = false;
  }
  rows.push_back(stored);
  std::sort(rows.begin(), rows.end(), [](const Bytes& a, const Bytes& b) {
    return btree::btCmp(ByteView(a).subspan(kFieldOffset, 8), ByteView(b).subspan(kFieldOffset, 8)) < 0;
  });
  // Deleted slots made the page full: it takes its live rows and the new one again.
  if (datapage::SlotsFitPage(slotBytes(rows, 0, rows.size()))) {
    if (Error err = rewrite(*dp, rows)) return err;
    return at.below ? rekey(h, root, treeOpts_, at.key, key, at.dpID) : Error();
  }
  // Rows arriving in key order fill their pages: a key above (or below) every key of the
  // page starts a page of its own and the full page stays as it is.
  if (above || at.below) return newPageWith(h, root, treeOpts_, key, {stored});
  // Room on the next page: the highest rows move there and its entry comes down to the
  // lowest of them (late rows keep the pages behind the newest one full).
  btree::PKFloor next = btree::BTreePKNext(root, at.key, h);
  if (next.err) return next.err;
  // The next entry naming this page too is damage: the rows moved there would be
  // written over by the rewrite of this page.
  if (next.found && next.dpID == at.dpID) return Error::Corrupt(at.dpID, "two tree entries name one data page");
  if (next.found) {
    auto [np, nerr] = DataPage::Load(h, next.dpID);
    if (nerr) return nerr;
    // A few rows at a time (a sixteenth of a page), never more than half the room there,
    // so that both pages stay nearly full.
    // A page whose slots reach its last byte (its data end may be the page size) has none.
    const uint64_t end = np->DataEnd();
    const uint64_t room = end < datapage::PageSize ? datapage::PageSize - 1 - end : 0;
    const uint64_t budget = std::min<uint64_t>(room / 2, datapage::PageSize / 16);
    size_t keep = rows.size();
    uint64_t moved = 0;
    while (keep > 1 && moved + 4 + rows[keep - 1].size() <= budget) moved += 4 + rows[--keep].size();
    if (keep < rows.size() && datapage::SlotsFitPage(slotBytes(rows, 0, keep))) {
      for (size_t i = keep; i < rows.size(); i++) {
        if (Error err = np->AppendRow(rows[i])) return err;
      }
      if (Error err = np->Save()) return err;
      const Bytes lowest(rows[keep].begin() + kFieldOffset, rows[keep].begin() + kFieldOffset + 8);
      rows.resize(keep);
      if (Error err = rewrite(*dp, rows)) return err;
      return rekey(h, root, treeOpts_, next.key, lowest, next.dpID);
    }
  }
  // Otherwise the page splits by bytes: the upper half goes to a new page under its first
  // key. Long rows may leave no cut where both halves fit (a long row between short ones
  // that fill a page): then the rows go to as few pages as take them in order, the first
  // staying on this page, each later one under its first key.
  std::vector<size_t> cuts = splitCuts(rows);
  std::vector<std::vector<Bytes>> parts;
  for (size_t i = cuts.size(); i-- > 0;) {
    parts.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(cuts[i]), rows.end());
    rows.resize(cuts[i]);
  }
  if (Error err = rewrite(*dp, rows)) return err;
  for (const std::vector<Bytes>& part : parts) {
    if (Error err = newPageWith(h, root, treeOpts_, ByteView(part[0]).subspan(kFieldOffset, 8), part)) return err;
  }
  return Error();
}

std::pair<uint32_t, Error> PrimaryHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                  uint64_t pkID, ByteView rowData) const {
  if (indexKey.size() != btree::btPKKeyLen) return {0, btree::ErrKeyLength};
  if (8 + rowData.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};
  if (rowData.size() < 1 + btree::btPKKeyLen ||
      !std::equal(indexKey.begin(), indexKey.end(), rowData.begin() + 1)) {
    // The index keys the row's first field, which the rule of the pages relies on.
    return {0, btree::ErrKeyLength};
  }
  Bytes stored = util::EncodeBE64(pkID);
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  uint32_t root = entryPage;
  if (Error err = place(h, root, indexKey, stored)) return {0, err};
  entryPage = root;
  return {root, Error()};
}

std::pair<Bytes, Error> PrimaryHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                             PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  auto [cov, err] = pageFor(h, entryPage, indexKey);
  if (err) return {Bytes(), err};
  if (!pkID) {
    if (!cov.dp) return {Bytes(), ErrNotFound};
    auto [row, found] = cov.dp->FindRow(DataPage::RowKey::ByField(indexKey, kFieldOffset));
    if (!found) return {Bytes(), ErrNotFound};
    return {std::move(row), Error()};
  }
  Bytes pk = util::EncodeBE64(*pkID);
  if (cov.dp) {
    auto found = cov.dp->FindRow(DataPage::RowKey::ByPK(pk));
    if (found.second) return {std::move(found.first), Error()};
  }
  // Not under indexKey (a caller that knows only the id): every page is looked at.
  return btree::ScanFind(entryPage, h, pk);
}

std::pair<Bytes, Error> PrimaryHandler::FindAt(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               uint64_t pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  auto [cov, err] = pageFor(h, entryPage, indexKey);
  if (err) return {Bytes(), err};
  if (!cov.dp) return {Bytes(), ErrNotFound};
  auto [row, found] = cov.dp->FindRow(DataPage::RowKey::ByPK(util::EncodeBE64(pkID)));
  if (!found) return {Bytes(), ErrNotFound};
  return {std::move(row), Error()};
}

Error PrimaryHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  // AnyPK takes indexKey as the row's first field, or else as its primary key id.
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes(indexKey.begin(), indexKey.end());
  auto del = [&](DataPage& dp) -> Error {
    Error err = dp.DeleteRow(pkID ? DataPage::RowKey::ByPK(pk) : DataPage::RowKey::ByField(indexKey, kFieldOffset));
    return err == ErrNotFound && !pkID ? dp.DeleteRow(DataPage::RowKey::ByPK(pk)) : err;
  };
  auto [cov, err] = pageFor(h, entryPage, indexKey);
  if (err) return err;
  if (cov.dp) {
    Error derr = del(*cov.dp);
    if (!derr) {
      if (!cov.dp->AllDeleted()) return cov.dp->Save();
      // The page's last row: the page and the entry naming it go.
      btree::PKDeleteResult r = btree::BTreePKDelete(entryPage, cov.at.key, h, treeOpts_);
      if (r.err) return r.err;
      entryPage = r.root;
      h.FreePage(cov.dp->PageID());
      return Error();
    }
    if (!(derr == ErrNotFound)) return derr;
  }
  // Not on the covering page (an id given as the key): the scan decides.
  auto scanDel = [&](DataPage& dp) -> Error {
    Error e = pkID ? Error(ErrNotFound) : dp.DeleteRow(DataPage::RowKey::ByField(indexKey, kFieldOffset));
    return e == ErrNotFound ? dp.DeleteRow(DataPage::RowKey::ByPK(pk)) : e;
  };
  return btree::DeleteRowAndPage(entryPage, h, treeOpts_, indexKey, scanDel);
}

Error PrimaryHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                             uint64_t pkID) const {
  if (entryPage == 0) return ErrNotFound;
  Bytes pk = util::EncodeBE64(pkID);
  Bytes stored = pk;
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  // Only the page covering the row's key can hold it.
  auto [cov, lerr] = pageFor(h, entryPage, oldKey);
  if (lerr) return lerr;
  if (!cov.dp) return ErrNotFound;
  Error err = cov.dp->UpdateRow(DataPage::RowKey::ByPK(pk), stored);
  if (!(err == datapage::errRowTooLarge)) return err;
  // Longer than its slot (a row of a wider schema version): the row leaves its slot and
  // is placed again under its key.
  if (8 + rowData.size() > datapage::MaxStoredRow) return err;
  if (Error derr = cov.dp->DeleteRow(DataPage::RowKey::ByPK(pk))) return derr;
  if (Error serr = cov.dp->Save()) return serr;
  return place(h, entryPage, oldKey, stored);
}

}  // namespace vorn::index
