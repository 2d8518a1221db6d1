// Deletion from the primary-key tree. The removal goes down the key's route; on the way
// back the leaf level is kept compact: a leaf that still has entries merges eagerly with
// a neighbour when both fit one page, and an emptied leaf borrows an entry from a
// neighbour or is merged away. Inner nodes only ever lose entries (never their last), so
// the root and the height never change. A leaf merged away is freed. A repair step whose pages cannot be read is
// skipped: the removal itself stands. A page save that fails ends the delete with its
// error (the caller's statement then rolls back).
#include <cstring>
#include <initializer_list>

#include "index/btree/primary.h"
#include "index/btree/primary_internal.h"

namespace vorn::btree {

namespace {

// A neighbour leaf of the same tree as `from`, or nullptr when it cannot serve (unreadable,
// damaged, of another tree, not a leaf): merging is then left undone, which every tree
// tolerates.
NodePtr loadLeaf(const HandleDb& h, uint32_t pid, const btNode& from) {
  if (pid == 0) return nullptr;
  auto [n, err] = pkLoad(h, pid);
  if (err || btCheckOwner(*n, btOwner(from)) || !n->isLeaf()) return nullptr;
  return std::move(n);
}

bool fitsTogether(const TreeOptions& opts, const btNode& a, const btNode& b) {
  return uint64_t{a.count() + b.count()} * btPKEntryLen + btEntriesOff <= opts.SplitThreshold();
}

// Appends every entry of `from` to `into`, takes over from's chain successor and saves
// `into`, then points the successor's PrePage back at `into`.
Error absorb(const HandleDb& h, btNode& into, const btNode& from) {
  std::memcpy(into.entries().data() + size_t{into.count()} * btPKEntryLen, from.entries().data(),
              size_t{from.count()} * btPKEntryLen);
  btSetCount(into, into.count() + from.count());
  into.info().SetNextPage(from.info().NextPage());
  if (Error err = btSave(h, into)) return err;
  if (NodePtr succ = loadLeaf(h, into.info().NextPage(), into)) {
    succ->info().SetPrePage(into.pageID());
    return btSave(h, *succ);
  }
  return Error();
}

// The pair under parent entries sepIdx and sepIdx+1 becomes one leaf: `into` (the left
// member) takes the right member's entries and survives under the right member's entry.
// The right member's page leaves the tree and the chain and goes back to the page store,
// inside the caller's statement.
Error mergePair(const HandleDb& h, btNode& parent, uint32_t sepIdx, btNode& into, const btNode& from) {
  if (Error err = absorb(h, into, from)) return err;
  btRmEntry(parent, sepIdx);
  btSetPID(parent.entry(sepIdx), into.pageID());
  if (Error err = btSave(h, parent)) return err;
  h.FreePage(from.pageID());
  return Error();
}

Error btMergeChildren(const HandleDb& h, const TreeOptions& opts, btNode& parent, uint32_t sepIdx) {
  if (sepIdx + 1 >= parent.count()) return Error();
  NodePtr left = loadLeaf(h, btPID(parent.entry(sepIdx)), parent);
  NodePtr right = loadLeaf(h, btPID(parent.entry(sepIdx + 1)), parent);
  if (!left || !right || !fitsTogether(opts, *left, *right)) return Error();
  return mergePair(h, parent, sepIdx, *left, *right);
}

// A leaf below the root that still has entries after a removal.
Error btTryMerge(const HandleDb& h, const TreeOptions& opts, const btPath& path, btNode& leaf) {
  auto [parent, err] = pkLoad(h, path.back().nodePID);
  if (err || parent->isLeaf()) return Error();
  uint32_t ci = 0;
  while (ci < parent->count() && btPID(parent->entry(ci)) != leaf.pageID()) ci++;
  if (ci == parent->count()) return Error();
  if (ci > 0) {
    NodePtr left = loadLeaf(h, btPID(parent->entry(ci - 1)), *parent);
    if (left && fitsTogether(opts, *left, leaf)) return mergePair(h, *parent, ci - 1, *left, leaf);
  }
  if (ci + 1 >= parent->count()) return Error();
  NodePtr right = loadLeaf(h, btPID(parent->entry(ci + 1)), *parent);
  if (!right || !fitsTogether(opts, leaf, *right)) return Error();
  return mergePair(h, *parent, ci, leaf, *right);
}

// Saves the three nodes a borrow changed, stopping at the first failure.
Error saveAll(const HandleDb& h, std::initializer_list<const btNode*> nodes) {
  for (const btNode* n : nodes) {
    if (Error err = btSave(h, *n)) return err;
  }
  return Error();
}

// Repairs the emptied leaf under parent entry childIdx.
Error btHandleUnderflow(const HandleDb& h, const TreeOptions& opts, btNode& parent, uint32_t childIdx) {
  NodePtr child = loadLeaf(h, btPID(parent.entry(childIdx)), parent);
  if (!child || child->count() != 0) return Error();
  if (childIdx > 0) {
    NodePtr left = loadLeaf(h, btPID(parent.entry(childIdx - 1)), parent);
    if (left && left->count() > 1) {
      Bytes moved(left->entry(left->count() - 1).begin(), left->entry(left->count() - 1).end());
      btRmEntry(*left, left->count() - 1);
      btInsEntry(*child, moved, 0);
      // Every key left in the left neighbour is below the borrowed one.
      std::memcpy(parent.entry(childIdx - 1).data(), moved.data(), btPKKeyLen);
      return saveAll(h, {left.get(), child.get(), &parent});
    }
  }
  if (childIdx + 1 < parent.count()) {
    NodePtr right = loadLeaf(h, btPID(parent.entry(childIdx + 1)), parent);
    if (right && right->count() > 1) {
      Bytes moved(right->entry(0).begin(), right->entry(0).end());
      btRmEntry(*right, 0);
      btInsEntry(*child, moved, child->count());
      std::memcpy(parent.entry(childIdx).data(), right->entry(0).data(), btPKKeyLen);
      return saveAll(h, {right.get(), child.get(), &parent});
    }
  }
  if (childIdx > 0) return btMergeChildren(h, opts, parent, childIdx - 1);
  if (childIdx + 1 < parent.count()) return btMergeChildren(h, opts, parent, childIdx);
  return Error();
}

std::pair<uint32_t, Error> btDeleteRec(const HandleDb& h, const TreeOptions& opts, uint32_t nodePID, ByteView key,
                                       btPath& path, uint32_t owner) {
  if (path.size() >= static_cast<size_t>(btMaxDepth)) {
    return {0, Error::Corrupt(nodePID, "tree deeper than any sane tree (link loop)")};
  }
  auto [node, err] = pkLoad(h, nodePID);
  if (!err) err = btCheckOwner(*node, owner);
  if (err) return {0, err};
  if (node->isLeaf()) {
    auto [i, found] = btLeafFind(*node, key);
    if (!found) return {0, ErrNotFound};
    uint32_t dpID = btPID(node->entry(i));
    btRmEntry(*node, i);
    if (Error serr = btSave(h, *node)) return {dpID, serr};
    if (!path.empty() && node->count() > 0) return {dpID, btTryMerge(h, opts, path, *node)};
    return {dpID, Error()};
  }
  uint32_t i = btChildIdx(*node, key);
  uint32_t child = btPID(node->entry(i));
  if (child == 0) return {0, Error::Corrupt(nodePID, "child link to page 0")};
  path.push_back({nodePID, i});
  auto [dpID, rerr] = btDeleteRec(h, opts, child, key, path, btOwner(*node));
  path.pop_back();
  if (rerr) return {dpID, rerr};
  // A merge below may have changed this node and saved it: read it again.
  auto [again, aerr] = pkLoad(h, nodePID);
  if (aerr) return {dpID, aerr};
  if (again->isLeaf()) return {dpID, Error()};
  uint32_t j = btChildIdx(*again, key);
  if (NodePtr c = loadLeaf(h, btPID(again->entry(j)), *again); c && c->count() == 0) {
    return {dpID, btHandleUnderflow(h, opts, *again, j)};
  }
  return {dpID, Error()};
}

}  // namespace

PKDeleteResult BTreePKDelete(uint32_t rootPID, ByteView key, const HandleDb& h, const TreeOptions& opts) {
  if (rootPID == 0) return {0, 0, ErrNotFound};
  if (key.size() != btPKKeyLen) return {rootPID, 0, ErrNotFound};
  btPath path;
  auto [dpID, err] = btDeleteRec(h, opts, rootPID, key, path, 0);
  return {rootPID, dpID, err};
}

}  // namespace vorn::btree
