// Deletion from the primary-key tree. The removal goes down the key's route; on the way
// back the tree is kept dense: a leaf that still has entries merges eagerly with a
// neighbour when both fit one page; an emptied leaf leaves the tree, together with the
// one-entry inner nodes above it that it leaves without entries; an inner node left
// under-full merges with or shares with a neighbour (btree/rebalance.h); a root left with
// one child is collapsed into it. Every page taken out is freed after the saves that
// unlink it. A repair step whose pages are damaged is skipped: the removal itself stands.
// A read or save error ends the delete with its error (the caller's statement then rolls
// back).
#include <cstring>
#include <vector>

#include "index/btree/primary.h"
#include "index/btree/primary_internal.h"
#include "index/btree/rebalance.h"

namespace vorn::btree {

namespace {

// A neighbour leaf of the same tree as `from`, or nullptr when there is none or it cannot
// serve (damaged, of another tree, not a leaf): merging is then left undone, which every
// tree tolerates. A read error is passed up.
std::pair<NodePtr, Error> loadLeaf(const HandleDb& h, uint32_t pid, const btNode& from) {
  if (pid == 0) return {nullptr, Error()};
  auto [n, err] = pkLoad(h, pid);
  if (err) return {nullptr, err.IsCorrupt() ? Error() : err};
  if (btCheckOwner(*n, btOwner(from)) || !n->isLeaf()) return {nullptr, Error()};
  return {std::move(n), Error()};
}

bool fitsTogether(const TreeOptions& opts, const btNode& a, const btNode& b) {
  return uint64_t{a.count() + b.count()} * btPKEntryLen + btEntriesOff <= opts.SplitThreshold(btPKEntryLen);
}

// Appends every entry of `from` to `into`, takes over from's chain successor succ (null
// when from is the last leaf) and saves `into`, then points succ's PrePage back at `into`.
Error absorb(const HandleDb& h, btNode& into, const btNode& from, btNode* succ) {
  std::memcpy(into.entries().data() + size_t{into.count()} * btPKEntryLen, from.entries().data(),
              size_t{from.count()} * btPKEntryLen);
  btSetCount(into, into.count() + from.count());
  into.info().SetNextPage(from.info().NextPage());
  if (Error err = btSave(h, into)) return err;
  if (succ == nullptr) return Error();
  succ->info().SetPrePage(into.pageID());
  return btSave(h, *succ);
}

// The pair under parent entries sepIdx and sepIdx+1 becomes one leaf: `into` (the left
// member) takes the right member's entries and survives under the right member's entry.
// The right member's page leaves the tree and the chain and goes back to the page store,
// inside the caller's statement. Its chain successor is read before anything is saved: a
// successor that cannot be read or cannot serve would keep naming the freed page, so the
// read error is passed up, and damage leaves the pair as it is.
Error mergePair(const HandleDb& h, btNode& parent, uint32_t sepIdx, btNode& into, const btNode& from) {
  auto [succ, serr] = loadLeaf(h, from.info().NextPage(), into);
  if (serr) return serr;
  if (!succ && from.info().NextPage() != 0) return Error();
  if (Error err = absorb(h, into, from, succ.get())) return err;
  btRmEntry(parent, sepIdx);
  btSetPID(parent.entry(sepIdx), into.pageID());
  if (Error err = btSave(h, parent)) return err;
  h.FreePage(from.pageID());
  return Error();
}

// A leaf below the root that still has entries after a removal.
Error btTryMerge(const HandleDb& h, const TreeOptions& opts, const btPath& path, btNode& leaf) {
  auto [parent, err] = pkLoad(h, path.back().nodePID);
  if (err) return err.IsCorrupt() ? Error() : err;
  if (parent->isLeaf()) return Error();
  uint32_t ci = 0;
  while (ci < parent->count() && btPID(parent->entry(ci)) != leaf.pageID()) ci++;
  if (ci == parent->count()) return Error();
  if (ci > 0) {
    auto [left, lerr] = loadLeaf(h, btPID(parent->entry(ci - 1)), *parent);
    if (lerr) return lerr;
    if (left && fitsTogether(opts, *left, leaf)) return mergePair(h, *parent, ci - 1, *left, leaf);
  }
  if (ci + 1 >= parent->count()) return Error();
  auto [right, rerr] = loadLeaf(h, btPID(parent->entry(ci + 1)), *parent);
  if (rerr) return rerr;
  if (!right || !fitsTogether(opts, leaf, *right)) return Error();
  return mergePair(h, *parent, ci, leaf, *right);
}

const InnerForm pkForm{false, IndexTypePrimary};

// A subtree left without entries: a chain of one-entry inner nodes down to one empty
// leaf, its pages from the leaf up.
using Hollow = std::vector<uint32_t>;

// Takes the hollow subtree under parent entry j out of the tree: the parent loses the
// entry (in the primary tree the entry after it, or the one before it when it was the
// last, then covers its keys, and it held none), the leaf's chain neighbours are linked to
// each other, and the pages are freed after the saves that unlink them. A neighbour that
// is damaged or does not lead back leaves the tree as it is (an empty leaf is sound).
Error removeHollow(const HandleDb& h, btNode& parent, uint32_t j, const Hollow& hollow) {
  if (parent.count() < 2 || j >= parent.count() || btPID(parent.entry(j)) != hollow.back()) return Error();
  auto [leaf, err] = pkLoad(h, hollow.front());
  if (err) return err.IsCorrupt() ? Error() : err;
  if (!leaf->isLeaf() || leaf->count() != 0) return Error();
  NodePtr pre, next;
  for (int dir : {-1, 1}) {
    const uint32_t pid = dir < 0 ? leaf->info().PrePage() : leaf->info().NextPage();
    if (pid == 0) continue;
    auto [n, nerr] = pkLoad(h, pid);
    if (nerr) return nerr.IsCorrupt() ? Error() : nerr;
    const uint32_t back = dir < 0 ? n->info().NextPage() : n->info().PrePage();
    if (!n->isLeaf() || back != leaf->pageID() || btCheckOwner(*n, btOwner(*leaf))) return Error();
    (dir < 0 ? pre : next) = std::move(n);
  }
  btRmEntry(parent, j);
  if (Error serr = btSave(h, parent)) return serr;
  if (pre) {
    pre->info().SetNextPage(leaf->info().NextPage());
    if (Error serr = btSave(h, *pre)) return serr;
  }
  if (next) {
    next->info().SetPrePage(leaf->info().PrePage());
    if (Error serr = btSave(h, *next)) return serr;
  }
  for (uint32_t pid : hollow) h.FreePage(pid);
  return Error();
}

struct DelStep {
  uint32_t dpID = 0;
  Error err;
  Hollow hollow;  // the node's subtree when the removal left it hollow
};

DelStep btDeleteRec(const HandleDb& h, const TreeOptions& opts, uint32_t nodePID, ByteView key, btPath& path,
                    uint32_t owner) {
  DelStep r;
  if (path.size() >= static_cast<size_t>(btMaxDepth)) {
    r.err = Error::Corrupt(nodePID, "tree deeper than any sane tree (link loop)");
    return r;
  }
  auto [node, err] = pkLoad(h, nodePID);
  if (!err) err = btCheckOwner(*node, owner);
  if (err) {
    r.err = err;
    return r;
  }
  if (node->isLeaf()) {
    auto [i, found] = btLeafFind(*node, key);
    if (!found) {
      r.err = ErrNotFound;
      return r;
    }
    r.dpID = btPID(node->entry(i));
    btRmEntry(*node, i);
    if ((r.err = btSave(h, *node))) return r;
    if (node->count() == 0) {
      r.hollow.push_back(nodePID);
    } else if (!path.empty()) {
      r.err = btTryMerge(h, opts, path, *node);
    }
    return r;
  }
  uint32_t i = btChildIdx(*node, key);
  uint32_t child = btPID(node->entry(i));
  if (child == 0) {
    r.err = Error::Corrupt(nodePID, "child link to page 0");
    return r;
  }
  path.push_back({nodePID, i});
  r = btDeleteRec(h, opts, child, key, path, btOwner(*node));
  path.pop_back();
  if (r.err) return r;
  // A merge below may have changed this node and saved it: read it again.
  auto [again, aerr] = pkLoad(h, nodePID);
  if (aerr || again->isLeaf()) {
    r.err = aerr;
    return r;
  }
  if (!r.hollow.empty()) {
    if (again->count() == 1) {
      // This node's only child went hollow: so did this node, for its parent to remove.
      // A hollow root stays, collapsed down to its empty leaf.
      r.hollow.push_back(nodePID);
      if (path.empty()) {
        r.hollow.clear();
        r.err = btCollapseRoot(h, pkForm, nodePID, btPKEntryLen);
      }
      return r;
    }
    const Hollow hollow = std::move(r.hollow);
    r.hollow.clear();
    if ((r.err = removeHollow(h, *again, btChildIdx(*again, key), hollow))) return r;
  }
  r.err = btFixInnerChild(h, opts, pkForm, *again, btChildIdx(*again, key));
  if (!r.err && path.empty()) r.err = btCollapseRoot(h, pkForm, nodePID, btPKEntryLen);
  return r;
}

}  // namespace

PKDeleteResult BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& h, const TreeOptions& opts) {
  if (rootPID == 0) return {0, 0, ErrNotFound};
  if (key.size() != btPKKeyLen) return {rootPID, 0, ErrNotFound};
  btPath path;
  DelStep r = btDeleteRec(h, opts, rootPID, key, path, 0);
  return {rootPID, r.dpID, r.err};
}

}  // namespace vorn::btree
