#include "index/btree/rebalance.h"

#include <algorithm>
#include <cstring>

namespace vorn::btree {

namespace {

// An inner node of the tree reached from a node of tree `owner`; null with no error when
// it is damaged, of another tree or a leaf (the repair is then left undone).
std::pair<NodePtr, Error> loadInner(const HandleDb& h, uint32_t pid, uint32_t el, const InnerForm& form,
                                    uint32_t owner) {
  auto [n, err] = btLoad(h, pid, el, form.indexType);
  if (err) return {nullptr, err.IsCorrupt() ? Error() : err};
  if (btCheckOwner(*n, owner) || n->isLeaf()) return {nullptr, Error()};
  return {std::move(n), Error()};
}

void setKey(std::span<uint8_t> entry, ByteView key) { std::memcpy(entry.data(), key.data(), key.size()); }

}  // namespace

uint32_t btMaxInner(const TreeOptions& opts, uint32_t entryLen) {
  const uint32_t t = std::max<uint32_t>(opts.SplitThreshold(entryLen), btEntriesOff);
  return std::max<uint32_t>((t - btEntriesOff) / entryLen, 4) - 1;
}

uint32_t btMinInner(const TreeOptions& opts, uint32_t entryLen) {
  return std::max<uint32_t>(btMaxInner(opts, entryLen) / 4, 2);
}

Error btFixInnerChild(const HandleDb& h, const TreeOptions& opts, const InnerForm& form, btNode& parent, uint32_t j) {
  if (parent.isLeaf() || parent.count() < 2 || j >= parent.count()) return Error();
  const uint32_t el = parent.entryLen(), kl = form.keyLen(el), owner = btOwner(parent);
  auto [c, err] = loadInner(h, btPID(parent.entry(j)), el, form, owner);
  if (err || !c || c->count() >= btMinInner(opts, el)) return err;
  // The pair under parent entries li and li + 1: the node and its left neighbour, or its
  // right one when it is the first.
  const uint32_t li = j > 0 ? j - 1 : j;
  auto [o, oerr] = loadInner(h, btPID(parent.entry(j > 0 ? j - 1 : j + 1)), el, form, owner);
  if (oerr || !o) return oerr;
  btNode& left = j > 0 ? *o : *c;
  btNode& right = j > 0 ? *c : *o;
  const uint32_t lc = left.count(), total = lc + right.count();
  const Bytes sep(parent.entry(form.sepEntry(li)).begin(), parent.entry(form.sepEntry(li)).begin() + kl);

  // Both nodes' entries in order; the separator between them comes down from the parent.
  Bytes all(size_t{total} * el);
  std::memcpy(all.data(), left.entries().data(), size_t{lc} * el);
  std::memcpy(all.data() + size_t{lc} * el, right.entries().data(), size_t{right.count()} * el);
  auto entryOf = [&](uint32_t i) { return std::span<uint8_t>(all).subspan(size_t{i} * el, el); };
  setKey(entryOf(form.sepEntry(lc - 1)), sep);

  if (total <= btMaxInner(opts, el)) {
    // Merge: the left node takes every entry, the right one leaves the tree.
    std::memcpy(left.entries().data(), all.data(), all.size());
    btSetCount(left, total);
    if (form.secondary) {
      btRmEntry(parent, li + 1);
    } else {
      btRmEntry(parent, li);
      btSetPID(parent.entry(li), left.pageID());
    }
    if (Error serr = btSave(h, left)) return serr;
    if (Error serr = btSave(h, parent)) return serr;
    h.FreePage(right.pageID());
    return Error();
  }
  // Too many for one node: both keep half, and the separator between the halves goes up.
  const uint32_t m = total / 2;
  const Bytes up(entryOf(form.sepEntry(m - 1)).begin(), entryOf(form.sepEntry(m - 1)).begin() + kl);
  std::memcpy(left.entries().data(), all.data(), size_t{m} * el);
  btSetCount(left, m);
  std::memcpy(right.entries().data(), all.data() + size_t{m} * el, size_t{total - m} * el);
  btSetCount(right, total - m);
  setKey(parent.entry(form.sepEntry(li)), up);
  if (Error serr = btSave(h, left)) return serr;
  if (Error serr = btSave(h, right)) return serr;
  return btSave(h, parent);
}

Error btCollapseRoot(const HandleDb& h, const InnerForm& form, uint32_t rootPID, uint32_t entryLen) {
  for (int depth = 0; depth < btMaxDepth; depth++) {
    auto [root, err] = btLoad(h, rootPID, entryLen, form.indexType);
    if (err) return err;
    if (root->isLeaf() || root->count() != 1) return Error();
    const uint32_t childPID = btPID(root->entry(0));
    auto [child, cerr] = btLoad(h, childPID, entryLen, form.indexType);
    if (cerr) return cerr.IsCorrupt() ? Error() : cerr;
    if (childPID == rootPID || btCheckOwner(*child, btOwner(*root))) return Error();
    // The only leaf of a tree has no chain neighbours; one that has them is damage.
    if (child->isLeaf() && (child->info().PrePage() != 0 || child->info().NextPage() != 0)) return Error();
    const uint32_t owner = btOwner(*root);
    root->buf = child->buf;
    root->info().SetPageID(rootPID);
    btSetOwner(*root, owner);
    if (Error serr = btSave(h, *root)) return serr;
    h.FreePage(childPID);
  }
  return Error();
}

}  // namespace vorn::btree
