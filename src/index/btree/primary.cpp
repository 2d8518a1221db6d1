/*
 * Routes 8-byte keys through the primary-key tree and answers exact, floor and next lookups, and
 * inserts entries with node splits. Every operation starts at the root id it is given; pkDescend
 * checks ownership at each level and can record the inner nodes it passed. Lookups finish in the
 * routed leaf or walk the leaf chain from it, checking each link both ways. An insert hands the
 * recorded path to btPromote, which works back up it when a leaf splits. The root id in the result
 * has to replace the caller's, since a split may have added a level.
 */
#include "index/btree/primary.h"

#include <cstring>
#include <unordered_set>

#include "index/btree/primary_internal.h"
#include "common/byte_order.h"

namespace vorn::btree {

std::pair<NodePtr, Error> pkLoad(const HandleDb& h, uint32_t pid) {
  return btLoad(h, pid, btPKEntryLen, IndexTypePrimary);
}

namespace {

// A key shorter than 8 bytes is padded with zeros at the end and a longer one is cut, so the entry
// is 12 bytes either way. The page id follows at offset 8: id 258 is stored there as 00 00 01 02.
Bytes pkEntry(ByteView key, uint32_t pid) {
  Bytes e(btPKEntryLen, 0);
  std::memcpy(e.data(), key.data(), std::min<size_t>(key.size(), btPKKeyLen));
  util::StoreBE32(e, btPKKeyLen, pid);
  return e;
}

}  // namespace

// A child link of 0 or a descent past btMaxDepth is corruption.
std::pair<NodePtr, Error> pkDescend(const HandleDb& h, uint32_t rootPID, ByteView key, btPath* path,
                                    std::optional<uint64_t>* low) {
  if (low) low->reset();
  uint32_t pid = rootPID, owner = 0;
  for (int depth = 0; depth < btMaxDepth; depth++) {
    auto [n, err] = pkLoad(h, pid);
    if (!err && depth > 0) err = btCheckOwner(*n, owner);
    if (err) return {nullptr, err};
    // The root sets the owner that each node further down must match, so a link into another
    // tree's page ends the descent with an error.
    if (depth == 0) owner = btOwner(*n);
    if (n->isLeaf()) return {std::move(n), Error()};
    uint32_t i = btChildIdx(*n, key);
    if (path) path->push_back({pid, i});
    // A deeper level overwrites the bound from a higher one because it is the tighter of the two.
    // At i == 0 the node adds no lower bound, so the earlier value stands.
    if (low && i > 0) *low = util::LoadBE64(btKey(n->entry(i - 1)), 0);
    uint32_t child = btPID(n->entry(i));
    if (child == 0) return {nullptr, Error::Corrupt(pid, "child link to page 0")};
    pid = child;
  }
  return {nullptr, Error::Corrupt(rootPID, "tree deeper than any sane tree (link loop)")};
}

namespace {

// Places the split of the node at the end of path into its parent, splitting parents as
// far up as needed; returns the root id to keep.
std::pair<uint32_t, Error> btPromote(const HandleDb& h, const TreeOptions& opts, uint32_t rootPID, btPath path,
                                     uint32_t leftPID, Bytes promoKey, uint32_t rightPID, uint32_t owner) {
  // Each pass handles one level: it either finishes or leaves a new leftPID, promoKey and rightPID
  // for the next parent up.
  while (true) {
    if (path.empty()) {
      NodePtr root = btNew(h, false, IndexTypePrimary, btPKEntryLen, owner);
      // Keys below promoKey go to the left page and all others to the right. The second entry
      // repeats promoKey only as filler, as the last entry's key does not affect routing.
      btInsEntry(*root, pkEntry(promoKey, leftPID), 0);
      btInsEntry(*root, pkEntry(promoKey, rightPID), 1);
      if (Error serr = btSave(h, *root)) return {rootPID, serr};
      return {root->pageID(), Error()};
    }
    btPathEntry pe = path.back();
    path.pop_back();
    auto [parent, err] = pkLoad(h, pe.nodePID);
    if (err) return {rootPID, err};
    if (parent->isLeaf() || pe.childIdx < 0 || pe.childIdx >= parent->count()) {
      return {rootPID, Error::Corrupt(pe.nodePID, "parent changed under a split")};
    }
    uint32_t ci = static_cast<uint32_t>(pe.childIdx);
    // The node that split keeps its place with the new (lower) bound; the new node takes
    // the old bound right after it.
    Bytes oldKey(btKey(parent->entry(ci)).begin(), btKey(parent->entry(ci)).end());
    // Example: entry (50, A) whose child A split at 30 becomes (30, A), and (50, B) is inserted
    // after it. The old key has to be copied out first, because this overwrites it.
    std::memcpy(parent->entry(ci).data(), pkEntry(promoKey, leftPID).data(), btPKEntryLen);
    if (!parent->hasRoom()) return {rootPID, Error::Corrupt(pe.nodePID, "inner node overfull")};
    btInsEntry(*parent, pkEntry(oldKey, rightPID), ci + 1);
    // The size already includes the new entry, so the node is kept whole only while one more entry
    // would still fit under the threshold.
    if (parent->info().UseSize() + btPKEntryLen <= opts.SplitThreshold(btPKEntryLen)) return {rootPID, btSave(h, *parent)};
    const uint32_t rc = parent->count();
    // With 5 entries mid is 2: the parent keeps entries 0 and 1, and the new node takes 2 to 4.
    const uint32_t mid = rc / 2;
    NodePtr right = btNew(h, false, IndexTypePrimary, btPKEntryLen, owner);
    std::memcpy(right->entries().data(), parent->entries().data() + size_t{mid} * btPKEntryLen,
                size_t{rc - mid} * btPKEntryLen);
    btSetCount(*right, rc - mid);
    btSetCount(*parent, mid);
    if (Error serr = btSave(h, *parent)) return {rootPID, serr};
    if (Error serr = btSave(h, *right)) return {rootPID, serr};
    // Every key under the parent is below the key of its (new) last entry, every key under
    // the new node is not.
    auto k = btKey(parent->entry(mid - 1));
    promoKey.assign(k.begin(), k.end());
    leftPID = parent->pageID();
    rightPID = right->pageID();
  }
}

}  // namespace

uint32_t btChildIdx(const btNode& n, ByteView key) {
  // Starting result at the last index sends a key at or above every bound to the last child. With
  // bounds 10, 20, 30, key 5 gives 0 and key 20 gives 2, since a bound is exclusive, and key 99
  // gives 2 as well.
  int64_t left = 0, right = int64_t{n.count()} - 1, result = right;
  while (left <= right) {
    int64_t mid = (left + right) / 2;
    if (btCmp(btKey(n.entry(static_cast<uint32_t>(mid))), key) > 0) {
      result = mid;
      right = mid - 1;
    } else {
      left = mid + 1;
    }
  }
  return static_cast<uint32_t>(result);
}

std::pair<uint32_t, bool> btLeafFind(const btNode& n, ByteView key) {
  // Keys in a leaf ascend strictly, so the first not-smaller entry is the only candidate.
  uint32_t p = btLeafPos(n, key);
  if (p < n.count() && btCmp(btKey(n.entry(p)), key) == 0) return {p, true};
  return {0, false};
}

uint32_t btLeafPos(const btNode& n, ByteView key) {
  // hi is one past the last entry, so an empty leaf gives 0. With keys 10, 20, 30, key 20 gives 1,
  // key 25 gives 2 and key 40 gives 3.
  uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(btKey(n.entry(mid)), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

PKLookup BTreePKLookup(uint32_t rootPID, ByteView key, const HandleDb& h) {
  if (rootPID == 0 || key.size() != btPKKeyLen) return {0, false, Error()};
  auto [leaf, err] = pkDescend(h, rootPID, key, nullptr);
  if (err) return {0, false, err};
  auto [i, found] = btLeafFind(*leaf, key);
  if (!found) return {0, false, Error()};
  return {btPID(leaf->entry(i)), true, Error()};
}

namespace {

// A leaf reached from leaf `from` along its chain (dir < 0: PrePage, else NextPage); the
// link back must name `from`.
std::pair<NodePtr, Error> pkChainStep(const HandleDb& h, const btNode& from, int dir) {
  // Callers test the link for 0, the end of the chain, before they step.
  uint32_t pid = dir < 0 ? from.info().PrePage() : from.info().NextPage();
  auto [n, err] = pkLoad(h, pid);
  if (!err) err = btCheckOwner(*n, btOwner(from));
  if (err) return {nullptr, err};
  uint32_t back = dir < 0 ? n->info().NextPage() : n->info().PrePage();
  if (!n->isLeaf() || back != from.pageID()) return {nullptr, Error::Corrupt(from.pageID(), "leaf chain does not lead back")};
  return {std::move(n), Error()};
}

PKFloor floorOf(const btNode& leaf, uint32_t i, bool below) {
  // The key is copied out because the result outlives the leaf it was read from.
  auto k = btKey(leaf.entry(i));
  return {Bytes(k.begin(), k.end()), btPID(leaf.entry(i)), true, below, Error()};
}

}  // namespace

PKFloor BTreePKFloor(uint32_t rootPID, ByteView key, const HandleDb& h) {
  PKFloor none;
  if (rootPID == 0 || key.size() != btPKKeyLen) return none;
  auto [leaf, err] = pkDescend(h, rootPID, key, nullptr);
  if (err) return {{}, 0, false, false, err};
  uint32_t p = btLeafPos(*leaf, key);
  if (p < leaf->count() && btCmp(btKey(leaf->entry(p)), key) == 0) return floorOf(*leaf, p, false);
  // Entry p is above key here, or p is the count, so the one before it is the greatest key below.
  // With keys 10, 20, 30 and key 25, p is 2 and the floor is 20.
  if (p > 0) return floorOf(*leaf, p - 1, false);
  // Every key of the routed leaf is above key: the floor is the last entry of the nearest
  // leaf to the left that has one (routing bounds every key there below key).
  std::unordered_set<uint32_t> seen{leaf->pageID()};
  // The routed leaf stays alive in at because the forward walk below starts from it again, while
  // cur owns whichever other leaf l points to.
  NodePtr at = std::move(leaf);
  NodePtr cur;
  for (const btNode* l = at.get(); l->info().PrePage() != 0;) {
    auto [prev, perr] = pkChainStep(h, *l, -1);
    if (perr) return {{}, 0, false, false, perr};
    if (!seen.insert(prev->pageID()).second) return {{}, 0, false, false, Error::Corrupt(prev->pageID(), "leaf chain loops")};
    if (prev->count() > 0) return floorOf(*prev, prev->count() - 1, false);
    cur = std::move(prev);
    l = cur.get();
  }
  // No entry at or below key: the first entry of the tree, from the routed leaf on.
  for (const btNode* l = at.get();;) {
    if (l->count() > 0) return floorOf(*l, 0, true);
    if (l->info().NextPage() == 0) return none;
    auto [next, nerr] = pkChainStep(h, *l, 1);
    if (nerr) return {{}, 0, false, false, nerr};
    // seen still holds the leaves visited on the way left, so a forward link into one of them also
    // counts as a loop.
    if (!seen.insert(next->pageID()).second) return {{}, 0, false, false, Error::Corrupt(next->pageID(), "leaf chain loops")};
    cur = std::move(next);
    l = cur.get();
  }
}

PKFloor BTreePKNext(uint32_t rootPID, ByteView key, const HandleDb& h) {
  PKFloor none;
  if (rootPID == 0 || key.size() != btPKKeyLen) return none;
  auto [leaf, err] = pkDescend(h, rootPID, key, nullptr);
  if (err) return {{}, 0, false, false, err};
  auto [p, found] = btLeafFind(*leaf, key);
  if (!found) return none;
  if (p + 1 < leaf->count()) return floorOf(*leaf, p + 1, false);
  std::unordered_set<uint32_t> seen{leaf->pageID()};
  NodePtr cur = std::move(leaf);
  // Leaves without entries are stepped over, so the next entry may lie several pages on.
  while (cur->info().NextPage() != 0) {
    auto [next, nerr] = pkChainStep(h, *cur, 1);
    if (nerr) return {{}, 0, false, false, nerr};
    if (!seen.insert(next->pageID()).second) return {{}, 0, false, false, Error::Corrupt(next->pageID(), "leaf chain loops")};
    if (next->count() > 0) return floorOf(*next, 0, false);
    cur = std::move(next);
  }
  return none;
}

std::pair<uint32_t, bool> BTreePKSearch(uint32_t rootPID, ByteView key, const HandleDb& h) {
  PKLookup r = BTreePKLookup(rootPID, key, h);
  if (r.err) return {0, false};
  return {r.dpID, r.found};
}

PKInsertResult BTreePKInsert(uint32_t rootPID, ByteView key, uint32_t dpID, const HandleDb& h,
                             const TreeOptions& opts) {
  if (key.size() != btPKKeyLen) return {rootPID, 0, false, ErrKeyLength};
  Bytes entry = pkEntry(key, dpID);
  if (rootPID == 0) {
    NodePtr leaf = btNew(h, true, IndexTypePrimary, btPKEntryLen, kNewTree);
    btInsEntry(*leaf, entry, 0);
    if (Error serr = btSave(h, *leaf)) return {rootPID, 0, false, serr};
    return {leaf->pageID(), 0, false, Error()};
  }
  btPath path;
  auto [leaf, err] = pkDescend(h, rootPID, key, &path);
  if (err) return {rootPID, 0, false, err};
  // This check comes before any change, so a duplicate key leaves the pages untouched.
  if (auto [i, found] = btLeafFind(*leaf, key); found) return {rootPID, btPID(leaf->entry(i)), true, Error()};
  uint32_t p = btLeafPos(*leaf, key);
  if (leaf->info().UseSize() + btPKEntryLen <= opts.SplitThreshold(btPKEntryLen)) {
    btInsEntry(*leaf, entry, p);
    return {rootPID, 0, false, btSave(h, *leaf)};
  }
  auto [right, serr] = btSplitLeaf(h, *leaf, entry, p);
  if (serr) return {rootPID, 0, false, serr};
  // The right leaf's first key becomes the left leaf's exclusive upper bound in the parent; a
  // lookup of exactly that key therefore goes right.
  auto first = btKey(right->entry(0));
  auto [root, perr] = btPromote(h, opts, rootPID, std::move(path), leaf->pageID(), Bytes(first.begin(), first.end()),
                                right->pageID(), btOwner(*leaf));
  return {root, 0, false, perr};
}

}  // namespace vorn::btree
