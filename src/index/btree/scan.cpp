// Full scans over the row data pages that the primary tree's leaves name, in key order.
// The delete and update scans are the fall-backs of the primary index when a lookup
// through the tree does not reach the row.
#include <unordered_set>

#include "index/btree/primary.h"
#include "index/data_page.h"

namespace vorn::btree {

using datapage::DataPage;

namespace {

// Visits every leaf entry in chain order as (entry key, data page id) until fn returns
// false. ErrNotFound for an empty tree; read errors and damage are passed up.
Error forEachEntry(uint32_t rootPID, const HandleDb& h, const std::function<bool(ByteView, uint32_t)>& fn) {
  if (rootPID == 0) return ErrNotFound;
  return btWalkLeaves(h, rootPID, btPKEntryLen, [&](btNode& leaf) {
    for (uint32_t i = 0; i < leaf.count(); i++) {
      if (!fn(btKey(leaf.entry(i)), btPID(leaf.entry(i)))) return false;
    }
    return true;
  });
}

// After a row was marked deleted on dp, named in the tree by key: the last live row takes
// the page's tree entry with it and the page is freed; otherwise the page is saved.
Error finishDelete(uint32_t& rootPID, const HandleDb& h, const TreeOptions& opts, DataPage& dp, ByteView key) {
  if (!dp.AllDeleted()) return dp.Save();
  PKDeleteResult r = BTreePKDelete(rootPID, key, h, opts);
  if (r.err) return r.err;
  rootPID = r.root;
  h.FreePage(dp.PageID());
  return Error();
}

}  // namespace

std::pair<std::vector<uint32_t>, Error> DataPageIDs(const HandleDb& h, uint32_t rootPID) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  Error err = forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    if (seen.insert(dpID).second) ids.push_back(dpID);
    return true;
  });
  if (err == ErrNotFound) err = Error();  // an empty tree names no page
  return {std::move(ids), err};
}

std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t rootPID) { return DataPageIDs(h, rootPID).first; }

Error DeleteRowAndPage(uint32_t& rootPID, const HandleDb& h, const TreeOptions& opts, ByteView key,
                       const std::function<Error(DataPage&)>& del) {
  PKLookup at = BTreePKLookup(rootPID, key, h);
  if (at.err) return at.err;
  if (at.found) {
    auto [dp, lerr] = DataPage::Load(h, at.dpID);
    if (lerr) return lerr;
    Error err = del(*dp);
    if (!err) return finishDelete(rootPID, h, opts, *dp, key);
    if (!(err == ErrNotFound)) return err;
  }
  std::unique_ptr<DataPage> hit;
  Bytes hitKey;
  Error delErr;
  Error err = forEachEntry(rootPID, h, [&](ByteView entryKey, uint32_t dpID) {
    auto [dp, lerr] = DataPage::Load(h, dpID);
    if (lerr) {
      delErr = lerr;
      return false;
    }
    delErr = del(*dp);
    if (delErr == ErrNotFound) return true;
    if (!delErr) {
      hit = std::move(dp);
      hitKey.assign(entryKey.begin(), entryKey.end());
    }
    return false;
  });
  if (delErr && !(delErr == ErrNotFound)) return delErr;
  if (!hit) return err ? err : ErrNotFound;
  return finishDelete(rootPID, h, opts, *hit, hitKey);
}

Error ScanAndUpdate(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE, ByteView storeRowData) {
  Error result = ErrNotFound;
  Error err = forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    auto [dp, lerr] = DataPage::Load(h, dpID);
    if (lerr) {
      result = lerr;
      return false;
    }
    // UpdateRow saves the page when it replaces the row. Not here, or too large for its
    // slot here: go on.
    result = dp->UpdateRow(DataPage::RowKey::ByPK(pkKeyBE), storeRowData);
    return result == ErrNotFound || result == datapage::errRowTooLarge;
  });
  if (result == datapage::errRowTooLarge) result = ErrNotFound;
  if (!(result == ErrNotFound)) return result;
  return err ? err : ErrNotFound;
}

std::pair<Bytes, Error> ScanFind(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE) {
  std::pair<Bytes, bool> out{Bytes(), false};
  Error loadErr;
  Error err = forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    auto [dp, lerr] = DataPage::Load(h, dpID);
    if (lerr) {
      loadErr = lerr;
      return false;
    }
    out = dp->FindRow(DataPage::RowKey::ByPK(pkKeyBE));
    return !out.second;
  });
  if (loadErr) return {Bytes(), loadErr};
  if (out.second) return {std::move(out.first), Error()};
  return {Bytes(), err ? err : ErrNotFound};
}

std::pair<Bytes, bool> ScanFindByPK(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE) {
  auto [row, err] = ScanFind(rootPID, h, pkKeyBE);
  if (err) return {Bytes(), false};
  return {std::move(row), true};
}

}  // namespace vorn::btree
