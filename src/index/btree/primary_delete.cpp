// Deletion from the primary-key tree. The removal goes down the key's route; on the way
// back the leaf level is kept compact: a leaf that still has entries merges eagerly with
// a neighbour when both fit one page, and an emptied leaf borrows an entry from a
// neighbour or is merged away. Inner nodes only ever lose entries (never their last), so
// the root and the height never change. A repair step whose pages cannot be read is
// skipped: the removal itself stands.
#include <cstring>

#include "index/btree/primary.h"
#include "index/btree/primary_internal.h"

namespace vorn::btree {

namespace {

// A neighbour leaf of the same tree, or nullptr when it cannot serve (unreadable, damaged,
// not a leaf).
NodePtr loadLeaf(const HandleDb& h, uint32_t pid) {
  if (pid == 0) return nullptr;
  auto [n, err] = pkLoad(h, pid);
  if (err || !n->isLeaf()) return nullptr;
  return std::move(n);
}

bool fitsTogether(const btNode& a, const btNode& b) {
  return uint64_t{a.count() + b.count()} * btPKEntryLen + btEntriesOff <= btSplitThreshold();
}

// Appends every entry of `from` to `into`, takes over from's chain successor and saves
// `into`, then points the successor's PrePage back at `into`.
void absorb(const HandleDb& h, btNode& into, const btNode& from) {
  std::memcpy(into.entries().data() + size_t{into.count()} * btPKEntryLen, from.entries().data(),
              size_t{from.count()} * btPKEntryLen);
  btSetCount(into, into.count() + from.count());
  into.info().SetNextPage(from.info().NextPage());
  btSave(h, into);
  if (NodePtr succ = loadLeaf(h, into.info().NextPage())) {
    succ->info().SetPrePage(into.pageID());
    btSave(h, *succ);
  }
}

// The pair under parent entries sepIdx and sepIdx+1 becomes one leaf: the left member
// survives under the right member's entry (whose key bounds both).
void dropPairEntry(const HandleDb& h, btNode& parent, uint32_t sepIdx, uint32_t survivor) {
  btRmEntry(parent, sepIdx);
  btSetPID(parent.entry(sepIdx), survivor);
  btSave(h, parent);
}

void btMergeChildren(const HandleDb& h, btNode& parent, uint32_t sepIdx) {
  if (sepIdx + 1 >= parent.count()) return;
  NodePtr left = loadLeaf(h, btPID(parent.entry(sepIdx)));
  NodePtr right = loadLeaf(h, btPID(parent.entry(sepIdx + 1)));
  if (!left || !right || !fitsTogether(*left, *right)) return;
  absorb(h, *left, *right);
  dropPairEntry(h, parent, sepIdx, left->pageID());
}

// A leaf below the root that still has entries after a removal.
void btTryMerge(const HandleDb& h, const btPath& path, btNode& leaf) {
  auto [parent, err] = pkLoad(h, path.back().nodePID);
  if (err || parent->isLeaf()) return;
  uint32_t ci = 0;
  while (ci < parent->count() && btPID(parent->entry(ci)) != leaf.pageID()) ci++;
  if (ci == parent->count()) return;
  if (ci > 0) {
    NodePtr left = loadLeaf(h, btPID(parent->entry(ci - 1)));
    if (left && fitsTogether(*left, leaf)) {
      absorb(h, *left, leaf);
      dropPairEntry(h, *parent, ci - 1, left->pageID());
      return;
    }
  }
  if (ci + 1 >= parent->count()) return;
  NodePtr right = loadLeaf(h, btPID(parent->entry(ci + 1)));
  if (!right || !fitsTogether(leaf, *right)) return;
  absorb(h, leaf, *right);
  dropPairEntry(h, *parent, ci, leaf.pageID());
}

// Repairs the emptied leaf under parent entry childIdx.
void btHandleUnderflow(const HandleDb& h, btNode& parent, uint32_t childIdx) {
  NodePtr child = loadLeaf(h, btPID(parent.entry(childIdx)));
  if (!child || child->count() != 0) return;
  if (childIdx > 0) {
    NodePtr left = loadLeaf(h, btPID(parent.entry(childIdx - 1)));
    if (left && left->count() > 1) {
      Bytes moved(left->entry(left->count() - 1).begin(), left->entry(left->count() - 1).end());
      btRmEntry(*left, left->count() - 1);
      btInsEntry(*child, moved, 0);
      // Every key left in the left neighbour is below the borrowed one.
      std::memcpy(parent.entry(childIdx - 1).data(), moved.data(), btPKKeyLen);
      btSave(h, *left);
      btSave(h, *child);
      btSave(h, parent);
      return;
    }
  }
  if (childIdx + 1 < parent.count()) {
    NodePtr right = loadLeaf(h, btPID(parent.entry(childIdx + 1)));
    if (right && right->count() > 1) {
      Bytes moved(right->entry(0).begin(), right->entry(0).end());
      btRmEntry(*right, 0);
      btInsEntry(*child, moved, child->count());
      std::memcpy(parent.entry(childIdx).data(), right->entry(0).data(), btPKKeyLen);
      btSave(h, *right);
      btSave(h, *child);
      btSave(h, parent);
      return;
    }
  }
  if (childIdx > 0) {
    btMergeChildren(h, parent, childIdx - 1);
  } else if (childIdx + 1 < parent.count()) {
    btMergeChildren(h, parent, childIdx);
  }
}

std::pair<uint32_t, Error> btDeleteRec(const HandleDb& h, uint32_t nodePID, ByteView key, btPath& path) {
  if (path.size() >= static_cast<size_t>(btMaxDepth)) {
    return {0, Error::Corrupt(nodePID, "tree deeper than any sane tree (link loop)")};
  }
  auto [node, err] = pkLoad(h, nodePID);
  if (err) return {0, err};
  if (node->isLeaf()) {
    auto [i, found] = btLeafFind(*node, key);
    if (!found) return {0, ErrNotFound};
    uint32_t dpID = btPID(node->entry(i));
    btRmEntry(*node, i);
    btSave(h, *node);
    if (!path.empty() && node->count() > 0) btTryMerge(h, path, *node);
    return {dpID, Error()};
  }
  uint32_t i = btChildIdx(*node, key);
  uint32_t child = btPID(node->entry(i));
  if (child == 0) return {0, Error::Corrupt(nodePID, "child link to page 0")};
  path.push_back({nodePID, i});
  auto [dpID, rerr] = btDeleteRec(h, child, key, path);
  path.pop_back();
  if (rerr) return {dpID, rerr};
  // A merge below may have changed this node and saved it: read it again.
  auto [again, aerr] = pkLoad(h, nodePID);
  if (aerr) return {dpID, aerr};
  if (again->isLeaf()) return {dpID, Error()};
  uint32_t j = btChildIdx(*again, key);
  if (NodePtr c = loadLeaf(h, btPID(again->entry(j))); c && c->count() == 0) btHandleUnderflow(h, *again, j);
  return {dpID, Error()};
}

}  // namespace

PKDeleteResult BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& h) {
  if (rootPID == 0) return {0, 0, ErrNotFound};
  if (key.size() != btPKKeyLen) return {rootPID, 0, ErrNotFound};
  btPath path;
  auto [dpID, err] = btDeleteRec(h, rootPID, key, path);
  return {rootPID, dpID, err};
}

}  // namespace vorn::btree
