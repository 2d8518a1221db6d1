#include "index/btree/secondary.h"

#include <cstring>
#include <unordered_set>

#include "common/byte_order.h"
#include "index/btree/rebalance.h"

namespace vorn::btree {

namespace {


std::pair<NodePtr, Error> sbtLoad(const HandleDb& h, uint32_t pid, uint32_t el) {
  return btLoad(h, pid, el, IndexTypeBTree);
}

// The key part of an entry (its first EntryLen - 8 bytes, leaf or inner).
ByteView sbtKeyOf(ByteView entry) { return entry.first(entry.size() - 8); }
uint64_t sbtPKID(ByteView entry) { return util::LoadBE64(entry, entry.size() - 8); }
uint32_t sbtChildPID(ByteView entry) { return util::LoadBE32(entry, entry.size() - 4); }

// An inner entry: the key, 4 zero bytes, the child page id.
Bytes sbtInner(ByteView key, uint32_t el, uint32_t child) {
  Bytes e(el, 0);
  // std::copy_n, not memcpy: an empty key may have no data pointer at all.
  std::copy_n(key.begin(), std::min<size_t>(key.size(), el - 8), e.begin());
  util::StoreBE32(e, el - 4, child);
  return e;
}

// The key fitted to the tree's key length: zero-padded when shorter; none when longer.
std::pair<Bytes, bool> sbtFitKey(ByteView key, uint32_t keyLen) {
  if (key.size() > keyLen) return {Bytes(), false};
  Bytes k(keyLen, 0);
  // std::copy_n, not memcpy: an empty key may have no data pointer at all.
  std::copy_n(key.begin(), key.size(), k.begin());
  return {k, true};
}

// The child of the last entry (from entry 1 on) whose key is not greater than key, or
// entry 0; entry 0's key is never read.
uint32_t sbtChildIdx(const btNode& n, ByteView key) {
  uint32_t lo = 1, hi = n.count(), result = 0;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(sbtKeyOf(n.entry(mid)), key) <= 0) {
      result = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return result;
}

// First entry of the leaf whose key is not smaller (orLater=false) or greater
// (orLater=true) than key.
uint32_t sbtLeafBound(const btNode& n, ByteView key, bool orLater) {
  uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = btCmp(sbtKeyOf(n.entry(mid)), key);
    if (c < 0 || (orLater && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::pair<NodePtr, Error> sbtDescend(const HandleDb& h, uint32_t rootPID, uint32_t el, ByteView key,
                                     btPath* path) {
  uint32_t pid = rootPID, owner = 0;
  for (int depth = 0; depth < btMaxDepth; depth++) {
    auto [n, err] = sbtLoad(h, pid, el);
    if (!err && depth > 0) err = btCheckOwner(*n, owner);
    if (err) return {nullptr, err};
    if (depth == 0) owner = btOwner(*n);
    if (n->isLeaf()) return {std::move(n), Error()};
    uint32_t i = sbtChildIdx(*n, key);
    if (path) path->push_back({pid, i});
    uint32_t child = sbtChildPID(n->entry(i));
    if (child == 0) return {nullptr, Error::Corrupt(pid, "child link to page 0")};
    pid = child;
  }
  return {nullptr, Error::Corrupt(rootPID, "tree deeper than any sane tree (link loop)")};
}

// Visits the leaves that may hold entries with key, from the leaf routing selects
// leftwards along PrePage, and calls match on each entry with that key until it returns
// true. Earlier parts of a run of equal keys can sit at the end of leaves to the left of
// the routed one (a split inside the run, or emptied leaves in between), never to its
// right. Returns the leaf and index of the match, or a null leaf.
// `path` is the descent to the leaf routing picked, and `steps` the PrePage steps taken
// from there to the hit leaf (for the unlinking of a leaf a delete empties).
struct RunHit {
  NodePtr leaf;
  uint32_t idx;
  Error err;
  btPath path;
  uint32_t steps = 0;
};
RunHit sbtFindInRun(const HandleDb& h, uint32_t rootPID, uint32_t el, ByteView key,
                    const std::function<bool(ByteView)>& match) {
  btPath path;
  auto [leaf, err] = sbtDescend(h, rootPID, el, key, &path);
  if (err) return {nullptr, 0, err, {}, 0};
  std::unordered_set<uint32_t> seen;
  for (uint32_t steps = 0;; steps++) {
    if (!seen.insert(leaf->pageID()).second) return {nullptr, 0, Error::Corrupt(leaf->pageID(), "leaf chain loops"), {}, 0};
    uint32_t end = sbtLeafBound(*leaf, key, true);
    for (uint32_t i = sbtLeafBound(*leaf, key, false); i < end; i++) {
      if (match(leaf->entry(i))) return {std::move(leaf), i, Error(), std::move(path), steps};
    }
    // A leaf that begins below the key ends the run.
    if (leaf->count() > 0 && btCmp(sbtKeyOf(leaf->entry(0)), key) < 0) return {nullptr, 0, Error(), {}, 0};
    uint32_t pre = leaf->info().PrePage();
    if (pre == 0) return {nullptr, 0, Error(), {}, 0};
    auto [prev, perr] = sbtLoad(h, pre, el);
    if (!perr) perr = btCheckOwner(*prev, btOwner(*leaf));
    if (perr) return {nullptr, 0, perr, {}, 0};
    if (!prev->isLeaf() || prev->info().NextPage() != leaf->pageID()) {
      return {nullptr, 0, Error::Corrupt(leaf->pageID(), "PrePage does not lead back to this leaf"), {}, 0};
    }
    leaf = std::move(prev);
  }
}

// Moves path (a descent ending at a leaf) to the leaf before it in key order: the
// deepest step that can go one entry left does, and the steps below it follow each
// node's last entry. False when the leaf is the first, or a node on the way is damaged or
// does not fit the path (the caller then leaves the tree as it is); a read that fails is
// passed up.
std::pair<bool, Error> sbtPathToPrevLeaf(const HandleDb& h, uint32_t el, btPath& path) {
  size_t depth = path.size();
  while (!path.empty() && path.back().childIdx == 0) path.pop_back();
  if (path.empty()) return {false, Error()};
  path.back().childIdx--;
  while (path.size() < depth) {
    auto [n, err] = sbtLoad(h, path.back().nodePID, el);
    if (err) return {false, err.IsCorrupt() ? Error() : err};
    if (n->isLeaf() || path.back().childIdx >= n->count()) return {false, Error()};
    uint32_t child = sbtChildPID(n->entry(static_cast<uint32_t>(path.back().childIdx)));
    auto [c, cerr] = sbtLoad(h, child, el);
    if (cerr) return {false, cerr.IsCorrupt() ? Error() : cerr};
    if (c->isLeaf() || c->count() == 0) return {false, Error()};
    path.push_back({child, int64_t{c->count()} - 1});
  }
  return {true, Error()};
}

const InnerForm sbtForm{true, IndexTypeBTree};

// After node path[level] lost an entry: each node from there up is repaired from its
// parent when under-full (btree/rebalance.h), then a root left with one child collapses.
// A node that no longer fits the path stops the repair (the tree stays sound).
Error sbtRepairUp(const HandleDb& h, const TreeOptions& opts, uint32_t el, const btPath& path, size_t level) {
  for (size_t i = level; i-- > 0;) {
    auto [n, err] = sbtLoad(h, path[i].nodePID, el);
    if (err) return err.IsCorrupt() ? Error() : err;
    const int64_t ci = path[i].childIdx;
    if (n->isLeaf() || ci < 0 || ci >= n->count() ||
        sbtChildPID(n->entry(static_cast<uint32_t>(ci))) != path[i + 1].nodePID) {
      return Error();
    }
    if (Error ferr = btFixInnerChild(h, opts, sbtForm, *n, static_cast<uint32_t>(ci))) return ferr;
  }
  return btCollapseRoot(h, sbtForm, path.front().nodePID, el);
}

// Takes the emptied leaf (reached by path, its parent last) out of the tree: its parent
// loses the entry naming it, inner nodes left without entries go with it (never the
// root), the neighbours in the chain are linked to each other, and the pages go back to
// the page store. A tree whose every leaf would go keeps the leaf. A node on the way that
// is damaged or does not fit the path leaves the tree as it is: an empty leaf is sound,
// only slower to walk. Read and save errors are passed up.
Error sbtUnlinkLeaf(const HandleDb& h, const TreeOptions& opts, uint32_t el, const btPath& path, const btNode& leaf) {
  if (path.empty()) return Error();
  std::vector<NodePtr> nodes;
  for (const btPathEntry& pe : path) {
    auto [n, err] = sbtLoad(h, pe.nodePID, el);
    if (err) return err.IsCorrupt() ? Error() : err;
    if (n->isLeaf() || pe.childIdx < 0 || pe.childIdx >= n->count()) return Error();
    nodes.push_back(std::move(n));
  }
  // Each step must name the next node, the last one the leaf.
  for (size_t i = 0; i < nodes.size(); i++) {
    uint32_t want = i + 1 < nodes.size() ? nodes[i + 1]->pageID() : leaf.pageID();
    if (sbtChildPID(nodes[i]->entry(static_cast<uint32_t>(path[i].childIdx))) != want) return Error();
  }
  // The deepest node that keeps an entry after the removal; the nodes below it go.
  size_t keep = nodes.size();
  while (keep > 0 && nodes[keep - 1]->count() == 1) keep--;
  // Every node above the leaf has only it: the tree keeps its one leaf, as its root.
  if (keep == 0) return btCollapseRoot(h, sbtForm, path.front().nodePID, el);
  keep--;
  NodePtr pre, next;
  if (uint32_t p = leaf.info().PrePage(); p != 0) {
    auto [n, err] = sbtLoad(h, p, el);
    if (err) return err.IsCorrupt() ? Error() : err;
    if (!n->isLeaf() || n->info().NextPage() != leaf.pageID()) return Error();
    pre = std::move(n);
  }
  if (uint32_t p = leaf.info().NextPage(); p != 0) {
    auto [n, err] = sbtLoad(h, p, el);
    if (err) return err.IsCorrupt() ? Error() : err;
    if (!n->isLeaf() || n->info().PrePage() != leaf.pageID()) return Error();
    next = std::move(n);
  }
  btRmEntry(*nodes[keep], static_cast<uint32_t>(path[keep].childIdx));
  if (Error err = btSave(h, *nodes[keep])) return err;
  if (pre) {
    pre->info().SetNextPage(leaf.info().NextPage());
    if (Error err = btSave(h, *pre)) return err;
  }
  if (next) {
    next->info().SetPrePage(leaf.info().PrePage());
    if (Error err = btSave(h, *next)) return err;
  }
  for (size_t i = keep + 1; i < nodes.size(); i++) h.FreePage(nodes[i]->pageID());
  h.FreePage(leaf.pageID());
  return sbtRepairUp(h, opts, el, path, keep);
}

// A leaf (reached by path, its parent last) left with entries but under half the split
// threshold merges with a chain neighbour under the same parent when both fit one
// node: the left one of the pair takes the right one's entries and its place in the chain,
// the parent loses the right one's entry (whose key was its lower bound; the left one now
// covers its keys) and the right one's page is freed. Runs of equal keys stay in order, so
// searching leftwards from the leaf routing picks still meets every part of a run.
// Damage on the way leaves the tree as it is; save errors are passed up.
Error sbtMergeLeaf(const HandleDb& h, const TreeOptions& opts, uint32_t el, const btPath& path, const btNode& leaf) {
  const uint32_t t = opts.SplitThreshold(el);
  if (path.empty() || leaf.info().UseSize() * 2 >= t) return Error();
  auto [parent, err] = sbtLoad(h, path.back().nodePID, el);
  if (err) return err.IsCorrupt() ? Error() : err;
  const int64_t ci = path.back().childIdx;
  if (parent->isLeaf() || ci < 0 || ci >= parent->count() || parent->count() < 2 ||
      sbtChildPID(parent->entry(static_cast<uint32_t>(ci))) != leaf.pageID()) {
    return Error();
  }
  // The pair under parent entries li and li + 1.
  const uint32_t li = ci > 0 ? static_cast<uint32_t>(ci) - 1 : 0;
  const uint32_t otherPID = sbtChildPID(parent->entry(ci > 0 ? li : 1));
  auto [other, oerr] = sbtLoad(h, otherPID, el);
  if (oerr) return oerr.IsCorrupt() ? Error() : oerr;
  if (!other->isLeaf() || btCheckOwner(*other, btOwner(leaf))) return Error();
  NodePtr self = std::make_unique<btNode>(leaf);
  btNode& left = ci > 0 ? *other : *self;
  btNode& right = ci > 0 ? *self : *other;
  if (left.info().NextPage() != right.pageID() || right.info().PrePage() != left.pageID()) return Error();
  if (btEntriesOff + size_t{left.count() + right.count()} * el > t) return Error();
  NodePtr succ;
  if (uint32_t n = right.info().NextPage(); n != 0) {
    auto [sn, serr] = sbtLoad(h, n, el);
    if (serr) return serr.IsCorrupt() ? Error() : serr;
    if (!sn->isLeaf() || sn->info().PrePage() != right.pageID()) return Error();
    succ = std::move(sn);
  }
  std::memcpy(left.entries().data() + size_t{left.count()} * el, right.entries().data(), size_t{right.count()} * el);
  btSetCount(left, left.count() + right.count());
  left.info().SetNextPage(right.info().NextPage());
  btRmEntry(*parent, li + 1);
  if (Error serr = btSave(h, left)) return serr;
  if (succ) {
    succ->info().SetPrePage(left.pageID());
    if (Error serr = btSave(h, *succ)) return serr;
  }
  if (Error serr = btSave(h, *parent)) return serr;
  h.FreePage(right.pageID());
  return sbtRepairUp(h, opts, el, path, path.size() - 1);
}

// The first key under node pid (a load failure or an empty leaf gives zero bytes: the
// key then only fills entry 0 of a new root, which is never read).
Bytes sbtLeftmostKey(const HandleDb& h, uint32_t pid, uint32_t el) {
  auto [leaf, err] = btLeftmostLeaf(h, pid, el);
  if (err || leaf->count() == 0) return Bytes(el - 8, 0);
  auto k = sbtKeyOf(leaf->entry(0));
  return Bytes(k.begin(), k.end());
}

std::pair<uint32_t, Error> sbtPromote(const HandleDb& h, const TreeOptions& opts, uint32_t rootPID, btPath path, uint32_t leftPID,
                                      Bytes promoKey, uint32_t rightPID, uint32_t el, uint32_t owner) {
  while (true) {
    if (path.empty()) {
      NodePtr root = btNew(h, false, IndexTypeBTree, static_cast<uint16_t>(el), owner);
      btInsEntry(*root, sbtInner(sbtLeftmostKey(h, leftPID, el), el, leftPID), 0);
      btInsEntry(*root, sbtInner(promoKey, el, rightPID), 1);
      if (Error serr = btSave(h, *root)) return {rootPID, serr};
      return {root->pageID(), Error()};
    }
    btPathEntry pe = path.back();
    path.pop_back();
    auto [parent, err] = sbtLoad(h, pe.nodePID, el);
    if (err) return {rootPID, err};
    if (parent->isLeaf() || pe.childIdx < 0 || pe.childIdx >= parent->count() || !parent->hasRoom()) {
      return {rootPID, Error::Corrupt(pe.nodePID, "parent changed under a split")};
    }
    // The entry of the node that split keeps its key and now names the left half.
    uint32_t pos = static_cast<uint32_t>(pe.childIdx) + 1;
    while (pos < parent->count() && btCmp(sbtKeyOf(parent->entry(pos)), promoKey) < 0) pos++;
    btInsEntry(*parent, sbtInner(promoKey, el, rightPID), pos);
    if (parent->info().UseSize() + el <= opts.SplitThreshold(el)) return {rootPID, btSave(h, *parent)};
    const uint32_t rc = parent->count(), mid = rc / 2;
    auto k = sbtKeyOf(parent->entry(mid));
    promoKey.assign(k.begin(), k.end());
    NodePtr right = btNew(h, false, IndexTypeBTree, static_cast<uint16_t>(el), owner);
    std::memcpy(right->entries().data(), parent->entries().data() + size_t{mid} * el, size_t{rc - mid} * el);
    btSetCount(*right, rc - mid);
    btSetCount(*parent, mid);
    if (Error serr = btSave(h, *parent)) return {rootPID, serr};
    if (Error serr = btSave(h, *right)) return {rootPID, serr};
    leftPID = parent->pageID();
    rightPID = right->pageID();
  }
}

}  // namespace

void SBTPutEntry(std::span<uint8_t> out, ByteView key, uint64_t pkID) {
  // std::copy_n, not memcpy: an empty key may have no data pointer at all.
  std::copy_n(key.begin(), key.size(), out.begin());
  util::StoreBE64(out, key.size(), pkID);
}

Bytes SBTEntry(ByteView key, uint64_t pkID) {
  Bytes e(key.size() + 8, 0);
  SBTPutEntry(e, key, pkID);
  return e;
}

std::pair<uint32_t, Error> SBTKeyLen(uint32_t rootPID, const HandleDb& h) {
  if (rootPID == 0) return {0, Error()};
  auto [root, err] = sbtLoad(h, rootPID, 0);
  if (err) return {0, err};
  if (root->entryLen() < 9) return {0, Error::Corrupt(rootPID, "entry length leaves no key")};
  return {root->entryLen() - 8, Error()};
}

std::pair<uint32_t, Error> SBTInsert(uint32_t rootPID, ByteView entry, const HandleDb& h, const TreeOptions& opts) {
  if (entry.size() < 9 || entry.size() > SBTMaxEntryLen) return {rootPID, ErrKeyLength};
  if (rootPID == 0) {
    NodePtr leaf = btNew(h, true, IndexTypeBTree, static_cast<uint16_t>(entry.size()), kNewTree);
    btInsEntry(*leaf, entry, 0);
    if (Error serr = btSave(h, *leaf)) return {rootPID, serr};
    return {leaf->pageID(), Error()};
  }
  auto [keyLen, kerr] = SBTKeyLen(rootPID, h);
  if (kerr) return {rootPID, kerr};
  const uint32_t el = keyLen + 8;
  auto [key, fits] = sbtFitKey(entry.first(entry.size() - 8), keyLen);
  if (!fits) return {rootPID, ErrKeyLength};
  Bytes full = key;
  full.insert(full.end(), entry.end() - 8, entry.end());

  btPath path;
  auto [leaf, err] = sbtDescend(h, rootPID, el, key, &path);
  if (err) return {rootPID, err};
  // After every equal key of the leaf: a run keeps insertion order.
  uint32_t p = sbtLeafBound(*leaf, key, true);
  if (leaf->info().UseSize() + el <= opts.SplitThreshold(el)) {
    btInsEntry(*leaf, full, p);
    return {rootPID, btSave(h, *leaf)};
  }
  auto [right, serr] = btSplitLeaf(h, *leaf, full, p);
  if (serr) return {rootPID, serr};
  auto first = sbtKeyOf(right->entry(0));
  return sbtPromote(h, opts, rootPID, std::move(path), leaf->pageID(), Bytes(first.begin(), first.end()),
                    right->pageID(), el, btOwner(*leaf));
}

std::pair<uint64_t, Error> SBTFind(uint32_t rootPID, ByteView key, const HandleDb& h) {
  if (rootPID == 0) return {0, ErrNotFound};
  auto [keyLen, kerr] = SBTKeyLen(rootPID, h);
  if (kerr) return {0, kerr};
  auto [k, fits] = sbtFitKey(key, keyLen);
  if (!fits) return {0, ErrNotFound};
  RunHit hit = sbtFindInRun(h, rootPID, keyLen + 8, k, [](ByteView) { return true; });
  if (hit.err) return {0, hit.err};
  if (!hit.leaf) return {0, ErrNotFound};
  return {sbtPKID(hit.leaf->entry(hit.idx)), Error()};
}

Bytes SBTHoldingKey(ByteView firstField) {
  Bytes k(SBTHoldingKeyLen, 0);
  std::copy_n(firstField.begin(), std::min<size_t>(firstField.size(), SBTHoldingKeyLen), k.begin());
  return k;
}

std::pair<Bytes, Error> SBTFindPrefix(uint32_t rootPID, ByteView prefix, const HandleDb& h) {
  if (rootPID == 0) return {Bytes(), ErrNotFound};
  auto [keyLen, kerr] = SBTKeyLen(rootPID, h);
  if (kerr) return {Bytes(), kerr};
  if (prefix.size() > keyLen) return {Bytes(), ErrNotFound};
  const uint32_t el = keyLen + 8;
  Bytes low(keyLen, 0);
  std::copy_n(prefix.begin(), prefix.size(), low.begin());
  auto starts = [&](ByteView e) { return std::equal(prefix.begin(), prefix.end(), e.begin()); };
  auto [leaf, err] = sbtDescend(h, rootPID, el, low, nullptr);
  if (err) return {Bytes(), err};
  // Entries from the lowest key with the prefix on lie in the leaf routing picks and the
  // leaves after it (emptied leaves are unlinked, so the walk is short). Only a run of
  // keys equal to the lowest one can begin to its left.
  const bool maybeLeft = leaf->count() == 0 || btCmp(sbtKeyOf(leaf->entry(0)), low) >= 0;
  std::unordered_set<uint32_t> seen;
  for (uint32_t i = sbtLeafBound(*leaf, low, false);;) {
    if (i < leaf->count()) {
      ByteView e = leaf->entry(i);
      if (starts(e)) return {Bytes(e.begin(), e.end()), Error()};
      break;
    }
    if (!seen.insert(leaf->pageID()).second) return {Bytes(), Error::Corrupt(leaf->pageID(), "leaf chain loops")};
    const uint32_t next = leaf->info().NextPage();
    if (next == 0) break;
    auto [n, nerr] = sbtLoad(h, next, el);
    if (!nerr) nerr = btCheckOwner(*n, btOwner(*leaf));
    if (nerr) return {Bytes(), nerr};
    if (!n->isLeaf() || n->info().PrePage() != leaf->pageID()) {
      return {Bytes(), Error::Corrupt(next, "NextPage does not lead to a leaf that names this one")};
    }
    leaf = std::move(n);
    i = 0;
  }
  if (!maybeLeft) return {Bytes(), ErrNotFound};
  RunHit hit = sbtFindInRun(h, rootPID, el, low, [](ByteView) { return true; });
  if (hit.err) return {Bytes(), hit.err};
  if (!hit.leaf) return {Bytes(), ErrNotFound};
  ByteView e = hit.leaf->entry(hit.idx);
  return {Bytes(e.begin(), e.end()), Error()};
}

std::pair<uint64_t, bool> SBTSearch(uint32_t rootPID, ByteView key, const HandleDb& h) {
  auto [pk, err] = SBTFind(rootPID, key, h);
  if (err) return {0, false};
  return {pk, true};
}

Error SBTFindEntry(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& h) {
  if (rootPID == 0) return ErrNotFound;
  auto [keyLen, kerr] = SBTKeyLen(rootPID, h);
  if (kerr) return kerr;
  auto [k, fits] = sbtFitKey(key, keyLen);
  if (!fits) return ErrNotFound;
  RunHit hit = sbtFindInRun(h, rootPID, keyLen + 8, k, [&](ByteView e) { return sbtPKID(e) == pkID; });
  if (hit.err) return hit.err;
  return hit.leaf ? Error() : ErrNotFound;
}

bool SBTContains(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& h) {
  return !SBTFindEntry(rootPID, key, pkID, h);
}

std::pair<uint32_t, Error> SBTDeleteWithPKID(uint32_t rootPID, ByteView key, uint64_t pkID, const HandleDb& h,
                                             const TreeOptions& opts) {
  if (rootPID == 0) return {0, ErrNotFound};
  auto [keyLen, kerr] = SBTKeyLen(rootPID, h);
  if (kerr) return {rootPID, kerr};
  auto [k, fits] = sbtFitKey(key, keyLen);
  if (!fits) return {rootPID, ErrNotFound};
  RunHit hit = sbtFindInRun(h, rootPID, keyLen + 8, k, [&](ByteView e) { return sbtPKID(e) == pkID; });
  if (hit.err) return {rootPID, hit.err};
  if (!hit.leaf) return {rootPID, ErrNotFound};
  btRmEntry(*hit.leaf, hit.idx);
  if (Error err = btSave(h, *hit.leaf)) return {rootPID, err};
  const uint32_t el = keyLen + 8;
  if (hit.leaf->count() > 0 && hit.leaf->info().UseSize() * 2 >= opts.SplitThreshold(el)) return {rootPID, Error()};
  // An emptied leaf leaves the tree, so that no later search walks it; a near-empty one
  // merges with a neighbour.
  for (uint32_t s = 0; s < hit.steps; s++) {
    auto [moved, merr] = sbtPathToPrevLeaf(h, el, hit.path);
    if (!moved) return {rootPID, merr};
  }
  if (hit.leaf->count() > 0) return {rootPID, sbtMergeLeaf(h, opts, el, hit.path, *hit.leaf)};
  return {rootPID, sbtUnlinkLeaf(h, opts, el, hit.path, *hit.leaf)};
}

}  // namespace vorn::btree
