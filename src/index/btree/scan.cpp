// Full scans over the row data pages that the primary tree's leaves name, in key order.
// The delete and update scans are the fall-backs of the primary index when a lookup
// through the tree does not reach the row.
#include <unordered_set>

#include "common/byte_order.h"
#include "index/btree/primary.h"
#include "index/btree/primary_internal.h"
#include "index/btree/secondary.h"
#include "index/data_page.h"
#include "index/range_scan.h"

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

// ---- Range reads (index/range_scan.h) ----

namespace {

Bytes keyBytes(uint64_t k) { return util::EncodeBE64(k); }

// A leaf reached by routing, with its lower routing bound (pkDescend).
struct RoutedLeaf {
  NodePtr leaf;
  std::optional<uint64_t> low;
};

// The leaf before the one whose lower routing bound is low, found by descending with the
// key just below that bound (so no back link is trusted, and an empty leaf, which has no
// key of its own, is passed like any other); null leaf for the leftmost one. A leaf's first
// entry may lie well above its bound (the entries below it were deleted): the bound, not
// the entry, says where the leaf before ends. Each step goes strictly down the key space.
std::pair<RoutedLeaf, Error> pkLeafBefore(const HandleDb& h, uint32_t rootPID, std::optional<uint64_t> low) {
  if (!low || *low == 0) return {RoutedLeaf{}, Error()};
  RoutedLeaf out;
  auto [prev, err] = pkDescend(h, rootPID, keyBytes(*low - 1), nullptr, &out.low);
  if (err) return {RoutedLeaf{}, err};
  if (prev->count() > 0 && util::LoadBE64(btKey(prev->entry(prev->count() - 1)), 0) >= *low) {
    return {RoutedLeaf{}, Error::Corrupt(prev->pageID(), "leaf keys out of order")};
  }
  // Inner keys out of order could route to a bound at or above the one left: the walk
  // would not end.
  if (out.low && *out.low >= *low) return {RoutedLeaf{}, Error::Corrupt(prev->pageID(), "inner keys out of order")};
  out.leaf = std::move(prev);
  return {std::move(out), Error()};
}

// The secondary tree's leaf for key (equal keys route right).
std::pair<NodePtr, Error> sbtLeafFor(const HandleDb& h, uint32_t rootPID, uint32_t el, ByteView key) {
  uint32_t pid = rootPID, owner = 0;
  for (int depth = 0; depth < btMaxDepth; depth++) {
    auto [n, err] = btLoad(h, pid, el, IndexTypeBTree);
    if (!err && depth > 0) err = btCheckOwner(*n, owner);
    if (err) return {nullptr, err};
    if (depth == 0) owner = btOwner(*n);
    if (n->isLeaf()) return {std::move(n), Error()};
    uint32_t idx = 0;
    for (uint32_t lo = 1, hi = n->count(); lo < hi;) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (btCmp(n->entry(mid).first(el - 8), key) <= 0) {
        idx = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    uint32_t child = util::LoadBE32(n->entry(idx), el - 4);
    if (child == 0) return {nullptr, Error::Corrupt(pid, "child link to page 0")};
    pid = child;
  }
  return {nullptr, Error::Corrupt(rootPID, "tree deeper than any sane tree (link loop)")};
}

// The leaf a leaf's NextPage (forward) or PrePage names, checked to be a leaf of the same
// tree; null at the end of the chain.
std::pair<NodePtr, Error> sbtStep(const HandleDb& h, const btNode& leaf, uint32_t el, bool forward,
                                  std::unordered_set<uint32_t>& seen, uint8_t kind = IndexTypeBTree) {
  const uint32_t next = forward ? leaf.info().NextPage() : leaf.info().PrePage();
  if (next == 0) return {nullptr, Error()};
  if (!seen.insert(next).second) return {nullptr, Error::Corrupt(leaf.pageID(), "leaf chain loops")};
  auto [n, err] = btLoad(h, next, el, kind);
  if (!err) err = btCheckOwner(*n, btOwner(leaf));
  if (err) return {nullptr, err};
  if (!n->isLeaf()) return {nullptr, Error::Corrupt(leaf.pageID(), "leaf chain leads to an inner node")};
  return {std::move(n), Error()};
}

}  // namespace

}  // namespace vorn::btree

namespace vorn::index {

using btree::btKey;
using btree::btNode;
using btree::btPID;
using btree::NodePtr;

RangeResult VisitPrimaryRange(const HandleDb& h, uint32_t rootPID, const RangeBounds& bounds, const RowVisitor& visit) {
  if (rootPID == 0) return {true, Error()};
  RangeStats st;
  auto keyAt = [](const btNode& n, uint32_t i) { return util::LoadBE64(btKey(n.entry(i)), 0); };
  if (!bounds.descending) {
    // The page that covers lo is the last entry with a key at or below it, which may sit
    // in a leaf before the one lo descends to (past empty ones).
    std::optional<uint64_t> low;
    auto [leaf, err] = btree::pkDescend(h, rootPID, util::EncodeBE64(bounds.lo.key), nullptr, &low);
    if (err) return {false, err};
    while (leaf->count() == 0 || keyAt(*leaf, 0) > bounds.lo.key) {
      auto [prev, perr] = btree::pkLeafBefore(h, rootPID, low);
      if (perr) return {false, perr};
      if (!prev.leaf) break;
      low = prev.low;
      if (prev.leaf->count() > 0) {
        leaf = std::move(prev.leaf);
        break;
      }
    }
    uint32_t i = 0;
    while (i + 1 < leaf->count() && keyAt(*leaf, i + 1) <= bounds.lo.key) i++;
    std::unordered_set<uint32_t> seen{leaf->pageID()};
    std::optional<uint64_t> lastKey;
    for (;;) {
      for (; i < leaf->count(); i++) {
        const uint64_t k = keyAt(*leaf, i);
        if (lastKey && k <= *lastKey) return {false, Error::Corrupt(leaf->pageID(), "leaf keys out of order")};
        lastKey = k;
        // The rows of this page and every later one are at or above k.
        if (bounds.hi && k > bounds.hi->key) return {true, Error()};
        if (st.Full(bounds) && k > *st.maxKey) return {false, Error()};
        if (Error e = VisitDataPageRows(h, btPID(leaf->entry(i)), bounds, visit, st)) return {false, e};
        if (st.stoppedShort) return {false, Error()};
      }
      auto [next, nerr] = btree::sbtStep(h, *leaf, btree::btPKEntryLen, true, seen, IndexTypePrimary);
      if (nerr) return {false, nerr};
      if (!next) return {true, Error()};
      leaf = std::move(next);
      i = 0;
    }
  }
  const uint64_t start = bounds.hi ? bounds.hi->key : UINT64_MAX;
  std::optional<uint64_t> low;
  auto [leaf, err] = btree::pkDescend(h, rootPID, util::EncodeBE64(start), nullptr, &low);
  if (err) return {false, err};
  for (;;) {
    for (uint32_t i = leaf->count(); i-- > 0;) {
      const uint64_t k = keyAt(*leaf, i);
      if (k > start) continue;  // rows at or above k > start: none in range
      if (Error e = VisitDataPageRows(h, btPID(leaf->entry(i)), bounds, visit, st)) return {false, e};
      if (st.stoppedShort) return {false, Error()};
      // Earlier pages hold only keys below k.
      if (k <= bounds.lo.key) return {true, Error()};
      if (st.Full(bounds) && k <= *st.minKey) return {false, Error()};
    }
    auto [prev, perr] = btree::pkLeafBefore(h, rootPID, low);
    if (perr) return {false, perr};
    if (!prev.leaf) return {true, Error()};
    leaf = std::move(prev.leaf);
    low = prev.low;
  }
}

RangeResult VisitSecondaryRange(const HandleDb& h, uint32_t rootPID, const EntryRangeBounds& bounds,
                                const EntryVisitor& visit) {
  if (rootPID == 0) return {true, Error()};
  auto [keyLen, kerr] = btree::SBTKeyLen(rootPID, h);
  if (kerr) return {false, kerr};
  const uint32_t el = keyLen + 8;
  auto cmp = [](ByteView a, uint64_t aid, ByteView b, uint64_t bid) {
    int c = btree::btCmp(a, b);
    if (c != 0) return c;
    return aid < bid ? -1 : (aid > bid ? 1 : 0);
  };
  auto inRange = [&](ByteView k, uint64_t id) {
    if (cmp(k, id, bounds.lo, bounds.loID) < 0) return false;
    return !bounds.hi || cmp(k, id, bounds.hi->first, bounds.hi->second) < 0;
  };
  uint64_t visited = 0;
  Bytes edge;  // the largest (ascending) / smallest (descending) key visited
  std::unordered_set<uint32_t> seen;
  if (!bounds.descending) {
    auto [leaf, err] = btree::sbtLeafFor(h, rootPID, el, bounds.lo);
    if (err) return {false, err};
    seen.insert(leaf->pageID());
    // A run of keys at or above lo may begin in the leaves before.
    while (leaf->count() == 0 || btree::btCmp(leaf->entry(0).first(keyLen), bounds.lo) >= 0) {
      auto [prev, perr] = btree::sbtStep(h, *leaf, el, false, seen);
      if (perr) return {false, perr};
      if (!prev) break;
      leaf = std::move(prev);
    }
    seen = {leaf->pageID()};
    for (;;) {
      for (uint32_t i = 0; i < leaf->count(); i++) {
        ByteView e = leaf->entry(i);
        ByteView k = e.first(keyLen);
        const uint64_t id = util::LoadBE64(e, keyLen);
        if (bounds.hi && btree::btCmp(k, bounds.hi->first) > 0) return {true, Error()};
        if (bounds.target != 0 && visited >= bounds.target && btree::btCmp(k, edge) > 0) return {false, Error()};
        if (!inRange(k, id)) continue;
        if (Error ve = visit(k, id)) return {false, ve};
        visited++;
        if (btree::btCmp(k, edge) > 0 || visited == 1) edge.assign(k.begin(), k.end());
      }
      auto [next, nerr] = btree::sbtStep(h, *leaf, el, true, seen);
      if (nerr) return {false, nerr};
      if (!next) return {true, Error()};
      leaf = std::move(next);
    }
  }
  Bytes start = bounds.hi ? bounds.hi->first : Bytes(keyLen, 0xFF);
  auto [leaf, err] = btree::sbtLeafFor(h, rootPID, el, start);
  if (err) return {false, err};
  seen.insert(leaf->pageID());
  for (;;) {
    for (uint32_t i = leaf->count(); i-- > 0;) {
      ByteView e = leaf->entry(i);
      ByteView k = e.first(keyLen);
      const uint64_t id = util::LoadBE64(e, keyLen);
      if (btree::btCmp(k, bounds.lo) < 0) return {true, Error()};
      if (bounds.target != 0 && visited >= bounds.target && btree::btCmp(k, edge) < 0) return {false, Error()};
      if (!inRange(k, id)) continue;
      if (Error ve = visit(k, id)) return {false, ve};
      visited++;
      if (btree::btCmp(k, edge) < 0 || visited == 1) edge.assign(k.begin(), k.end());
    }
    auto [prev, perr] = btree::sbtStep(h, *leaf, el, false, seen);
    if (perr) return {false, perr};
    if (!prev) return {true, Error()};
    leaf = std::move(prev);
  }
}

}  // namespace vorn::index
