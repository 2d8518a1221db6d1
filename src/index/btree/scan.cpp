// Full scans over the row data pages that the primary tree's leaves name, in key order.
// The delete and update scans are the fall-backs of the primary index when a lookup
// through the tree does not reach the row.
#include <unordered_set>

#include "index/btree/primary.h"
#include "index/data_page.h"

namespace vorn::btree {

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

// Deletes a row on the first data page where del marks one. A page left without live
// rows loses the tree entry that names it (its own key, which need not be the key the
// caller searched for) and is freed; otherwise it is saved.
Error scanDelete(uint32_t rootPID, const HandleDb& h, const std::function<bool(datapage::DataPage&)>& del) {
  std::unique_ptr<datapage::DataPage> hit;
  Bytes hitKey;
  Error err = forEachEntry(rootPID, h, [&](ByteView key, uint32_t dpID) {
    auto [dp, lerr] = datapage::DataPage::Load(h, dpID);
    if (lerr || !del(*dp)) return true;
    hit = std::move(dp);
    hitKey.assign(key.begin(), key.end());
    return false;
  });
  if (!hit) return err ? err : ErrNotFound;
  if (!hit->AllDeleted()) {
    hit->Save();
    return Error();
  }
  PKDeleteResult r = BTreePKDelete(rootPID, hitKey, h);
  if (r.err) return r.err;
  h.FreePage(hit->PageID());
  return Error();
}

}  // namespace

std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t rootPID) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  (void)forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    if (seen.insert(dpID).second) ids.push_back(dpID);
    return true;
  });
  return ids;
}

Error ScanAndDelete(uint32_t rootPID, const HandleDb& h, ByteView indexKey, ByteView pkKeyBE) {
  return scanDelete(rootPID, h, [&](datapage::DataPage& dp) {
    return dp.DeleteByIndexKey(indexKey, 9) || dp.DeleteByPK(pkKeyBE);
  });
}

Error ScanAndDeleteByPK(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE) {
  return scanDelete(rootPID, h, [&](datapage::DataPage& dp) { return dp.DeleteByPK(pkKeyBE); });
}

Error ScanAndUpdate(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE, ByteView storeRowData) {
  bool done = false;
  Error err = forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    auto [dp, lerr] = datapage::DataPage::Load(h, dpID);
    // UpdateByPK saves the page when it replaces the row.
    if (!lerr && !dp->UpdateByPK(pkKeyBE, storeRowData)) done = true;
    return !done;
  });
  if (done) return Error();
  return err ? err : ErrNotFound;
}

std::pair<Bytes, bool> ScanFindByPK(uint32_t rootPID, const HandleDb& h, ByteView pkKeyBE) {
  std::pair<Bytes, bool> out{Bytes(), false};
  (void)forEachEntry(rootPID, h, [&](ByteView, uint32_t dpID) {
    auto [dp, lerr] = datapage::DataPage::Load(h, dpID);
    if (!lerr) out = dp->FindRowByPKAnyOrder(pkKeyBE);
    return !out.second;
  });
  return out;
}

}  // namespace vorn::btree
