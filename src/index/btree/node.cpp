/*
 * Turns index pages into tree nodes and back, and holds the leaf split and the leaf walk built on
 * that. A node comes from btLoad, which rejects damaged headers, or from btNew; the edit helpers
 * change only the copy in memory, and btSave writes it out. The links followed here are loaded and
 * then checked for their owner, so a stray link into another tree ends as corruption.
 */
#include "index/btree/node.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/byte_order.h"
#include "index/page_owner.h"

namespace vorn::btree {

int btCmp(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  // An empty view may have a null data pointer, which memcmp must not be given.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

uint32_t TreeOptions::SplitThreshold() const {
  if (nodeBytes != 0) return std::min(nodeBytes, page::IndexPageSize);
  int f = std::clamp(fillFactor, 50, 100);
  // Multiplied before dividing, since f / 100 alone would be 0 below 100. A fill factor of 30
  // counts as 50, half a page.
  return page::IndexPageSize * static_cast<uint32_t>(f) / 100;
}

uint32_t TreeOptions::SplitThreshold(uint32_t entryLen) const {
  // Computed in 64 bits so that a huge entryLen cannot wrap. With 20-byte entries four need 32 +
  // 80 = 112 bytes, so a nodeBytes of 100 is raised to 112.
  const uint64_t four = btEntriesOff + uint64_t{4} * entryLen;
  return std::max(SplitThreshold(), static_cast<uint32_t>(std::min<uint64_t>(four, page::IndexPageSize)));
}

std::pair<NodePtr, Error> btLoad(const HandleDb& h, uint32_t pid, uint32_t wantEntryLen, uint8_t wantIndexType) {
  if (pid == 0) return {nullptr, Error::Corrupt(0, "link to page 0 inside a tree")};
  auto n = std::make_unique<btNode>();
  if (Error err = h.ReadPage(pid, n->buf)) return {nullptr, err};
  auto hd = n->info();
  // The order of the tests matters: the count is first held against the entry area with a 64-bit
  // product, so the used-size test after it multiplies numbers known to fit. The least entry
  // length, 5, is a 4-byte page id and one key byte.
  const char* bad = nullptr;
  if (hd.Type() != page::IndexDataIndex) {
    bad = "not a tree node";
  } else if (hd.PageID() != pid) {
    bad = "node carries another page id";
  } else if (hd.IsLeaf() > 1) {
    bad = "bad leaf flag";
  } else if (wantIndexType != 0 && hd.IndexType() != wantIndexType) {
    bad = "node of another index kind";
  } else if (hd.EntryLen() < 5 || hd.EntryLen() > btMaxEntryLen ||
             (wantEntryLen != 0 && hd.EntryLen() != wantEntryLen)) {
    bad = "bad entry length";
  } else if (uint64_t{hd.Count()} * hd.EntryLen() > btEntryArea) {
    bad = "entry count does not fit the page";
  } else if (hd.UseSize() != btEntriesOff + hd.Count() * hd.EntryLen()) {
    bad = "used size does not match the entry count";
  } else if (!n->isLeaf() && hd.Count() == 0) {
    // An empty leaf passes, but a descent reads entry 0 of an inner node without asking for the
    // count.
    bad = "inner node without entries";
  }
  if (bad) return {nullptr, Error::Corrupt(pid, bad)};
  return {std::move(n), Error()};
}

uint32_t btOwner(const btNode& n) { return index::PageOwner(n.buf); }
void btSetOwner(btNode& n, uint32_t owner) { index::SetPageOwner(n.buf, owner); }

Error btCheckOwner(const btNode& n, uint32_t owner) {
  const uint32_t own = btOwner(n);
  if (owner != 0 && own != 0 && own != owner) return Error::Corrupt(n.pageID(), "tree node of another tree");
  return Error();
}

NodePtr btNew(const HandleDb& h, bool isLeaf, uint8_t indexType, uint16_t entryLen, uint32_t owner) {
  // The buffer starts zeroed, so PrePage and NextPage already say "no neighbour".
  auto n = std::make_unique<btNode>();
  auto hd = n->info();
  hd.SetType(page::IndexDataIndex);
  hd.SetPageID(h.NewPage());
  hd.SetUseSize(btEntriesOff);
  hd.SetIndexType(indexType);
  hd.SetEntryLen(entryLen);
  hd.SetCount(0);
  hd.SetIsLeaf(isLeaf ? 1 : 0);
  // Needs the page id set above: a new tree's first leaf is its own owner.
  btSetOwner(*n, owner == kNewTree ? n->pageID() : owner);
  return n;
}

Error btSave(const HandleDb& h, const btNode& n) { return h.SavePage(n.pageID(), n.buf); }

ByteView btKey(ByteView entry) { return entry.first(entry.size() - 4); }
uint32_t btPID(ByteView entry) { return util::LoadBE32(entry, entry.size() - 4); }
void btSetPID(std::span<uint8_t> entry, uint32_t pid) { util::StoreBE32(entry, entry.size() - 4, pid); }

void btSetCount(btNode& n, uint32_t count) {
  n.info().SetCount(count);
  n.info().SetUseSize(btEntriesOff + count * n.entryLen());
}

void btInsEntry(btNode& n, ByteView entry, uint32_t pos) {
  const size_t el = n.entryLen();
  auto e = n.entries();
  uint8_t* base = e.data() + pos * el;
  // Shifts the tail up by one entry: with 12-byte entries, count 5 and pos 2, 36 bytes move. The
  // length comes from the old count, so the count is raised last.
  std::memmove(base + el, base, (n.count() - pos) * el);
  std::memset(base, 0, el);
  std::memcpy(base, entry.data(), std::min(entry.size(), el));
  btSetCount(n, n.count() + 1);
}

void btRmEntry(btNode& n, uint32_t pos) {
  const size_t el = n.entryLen();
  uint8_t* base = n.entries().data() + pos * el;
  // pos must be below the count, or the unsigned length wraps; for the last entry nothing is
  // moved.
  std::memmove(base, base + el, (n.count() - pos - 1) * el);
  btSetCount(n, n.count() - 1);
}

// Lays out the old entries and the new one in a scratch buffer, as the page itself may lack room
// for one more, then deals them out. A leaf of 4 makes 5 in all: mid is 2, so the leaf keeps 2 and
// the new one takes 3.
std::pair<NodePtr, Error> btSplitLeaf(const HandleDb& h, btNode& leaf, ByteView entry, uint32_t pos) {
  const size_t el = leaf.entryLen();
  const uint32_t total = leaf.count() + 1;
  Bytes scratch(total * el, 0);
  auto old = leaf.entries();
  std::memcpy(scratch.data(), old.data(), pos * el);
  std::memcpy(scratch.data() + pos * el, entry.data(), std::min(entry.size(), el));
  std::memcpy(scratch.data() + (pos + 1) * el, old.data() + pos * el, (leaf.count() - pos) * el);

  const uint32_t mid = total / 2;
  NodePtr right = btNew(h, true, leaf.info().IndexType(), static_cast<uint16_t>(el), btOwner(leaf));
  std::memcpy(right->entries().data(), scratch.data() + mid * el, (total - mid) * el);
  btSetCount(*right, total - mid);
  // Must come before the leaf's own NextPage is overwritten below, or the rest of the chain would
  // be lost.
  right->info().SetNextPage(leaf.info().NextPage());
  right->info().SetPrePage(leaf.pageID());

  std::memcpy(old.data(), scratch.data(), mid * el);
  btSetCount(leaf, mid);
  leaf.info().SetNextPage(right->pageID());

  if (Error err = btSave(h, leaf)) return {nullptr, err};
  if (Error err = btSave(h, *right)) return {nullptr, err};
  // The successor is loaded afresh and saved, so a copy of it held elsewhere is out of date
  // afterwards.
  if (uint32_t next = right->info().NextPage(); next != 0) {
    auto [succ, err] = btLoad(h, next, el);
    if (!err) err = btCheckOwner(*succ, btOwner(leaf));
    if (err) return {nullptr, err};
    if (succ->isLeaf()) {
      succ->info().SetPrePage(right->pageID());
      if (Error serr = btSave(h, *succ)) return {nullptr, serr};
    }
  }
  return {std::move(right), Error()};
}

std::pair<NodePtr, Error> btLeftmostLeaf(const HandleDb& h, uint32_t pid, uint32_t wantEntryLen) {
  uint32_t owner = 0;
  for (int depth = 0; depth < btMaxDepth; depth++) {
    auto [n, err] = btLoad(h, pid, wantEntryLen);
    if (!err && depth > 0) err = btCheckOwner(*n, owner);
    if (err) return {nullptr, err};
    // The first node sets the owner that each node below it is compared with.
    if (depth == 0) owner = btOwner(*n);
    if (n->isLeaf()) return {std::move(n), Error()};
    uint32_t child = btPID(n->entry(0));
    if (child == 0) return {nullptr, Error::Corrupt(pid, "child link to page 0")};
    pid = child;
  }
  return {nullptr, Error::Corrupt(pid, "tree deeper than any sane tree (link loop)")};
}

// Root 0 is not treated as an empty tree: btLoad reports it as corruption, so callers handle that
// case first. NextPage is read after fn returns, from the copy fn was given, and the walk saves
// nothing fn changes.
Error btWalkLeaves(const HandleDb& h, uint32_t rootPID, uint32_t wantEntryLen,
                   const std::function<bool(btNode&)>& fn) {
  auto [leaf, err] = btLeftmostLeaf(h, rootPID, wantEntryLen);
  if (err) return err;
  std::unordered_set<uint32_t> seen;
  while (true) {
    if (!seen.insert(leaf->pageID()).second) return Error::Corrupt(leaf->pageID(), "leaf chain loops");
    if (!fn(*leaf)) return Error();
    uint32_t next = leaf->info().NextPage();
    if (next == 0) return Error();
    // Kept so that the error below names the page holding the wrong link, not the page it leads
    // to.
    uint32_t from = leaf->pageID();
    auto [n, lerr] = btLoad(h, next, wantEntryLen);
    if (!lerr) lerr = btCheckOwner(*n, btOwner(*leaf));
    if (lerr) return lerr;
    if (!n->isLeaf()) return Error::Corrupt(from, "leaf chain leads to an inner node");
    leaf = std::move(n);
  }
}

}  // namespace vorn::btree
