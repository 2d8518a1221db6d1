#include "index/btree/bulk.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "index/btree/secondary.h"

namespace vorn::btree {

Error SBTBuilder::Add(ByteView key, uint64_t pkID) {
  if (entryLen_ == 0) {
    if (key.empty() || key.size() + 8 > SBTMaxEntryLen) return ErrKeyLength;
    entryLen_ = static_cast<uint32_t>(key.size()) + 8;
  }
  const uint32_t keyLen = entryLen_ - 8;
  if (key.empty() || key.size() > keyLen) return ErrKeyLength;
  const size_t at = flat_.size();
  flat_.resize(at + entryLen_, 0);
  // A shorter key is zero-padded to L: the id goes after the padding.
  std::span<uint8_t> out = std::span<uint8_t>(flat_).subspan(at, entryLen_);
  SBTPutEntry(out.first(key.size() + 8), key, pkID);
  if (key.size() < keyLen) {
    std::copy_backward(out.begin() + key.size(), out.begin() + key.size() + 8, out.end());
    std::fill(out.begin() + key.size(), out.end() - 8, 0);
  }
  count_++;
  return Error();
}

// Sorts the entries bytewise. An entry of up to 24 bytes is read as W big-endian 64-bit
// words (the last zero-padded), whose order as tuples is the entries' byte order, and the
// words are sorted least significant digit first, 16 bits a pass, skipping the passes
// where every entry has the same digit (the high bytes of ids, short keys' padding). Each
// pass is stable. Longer entries are sorted by comparison.
void SBTBuilder::sort() {
  if (count_ < 2) return;
  const size_t el = entryLen_, w = (el + 7) / 8, n = count_;
  if (w > 3) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return std::memcmp(flat_.data() + size_t{x} * el, flat_.data() + size_t{y} * el, el) < 0;
    });
    Bytes sorted(flat_.size());
    for (size_t i = 0; i < n; i++) std::memcpy(sorted.data() + i * el, flat_.data() + size_t{order[i]} * el, el);
    flat_.swap(sorted);
    return;
  }
  std::vector<uint64_t> a(n * w, 0), b(n * w);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* e = flat_.data() + i * el;
    for (size_t j = 0; j < w; j++) {
      uint8_t word[8] = {};
      std::memcpy(word, e + j * 8, std::min<size_t>(8, el - j * 8));
      a[i * w + j] = util::LoadBE64(ByteView(word, 8), 0);
    }
  }
  std::vector<size_t> counts(size_t{1} << 16);
  for (size_t j = w; j-- > 0;) {
    for (int shift = 0; shift < 64; shift += 16) {
      std::fill(counts.begin(), counts.end(), 0);
      for (size_t i = 0; i < n; i++) counts[(a[i * w + j] >> shift) & 0xFFFF]++;
      if (counts[(a[j] >> shift) & 0xFFFF] == n) continue;
      size_t sum = 0;
      for (size_t& c : counts) {
        const size_t here = c;
        c = sum;
        sum += here;
      }
      for (size_t i = 0; i < n; i++) {
        const size_t to = counts[(a[i * w + j] >> shift) & 0xFFFF]++;
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(i * w), w, b.begin() + static_cast<std::ptrdiff_t>(to * w));
      }
      a.swap(b);
    }
  }
  for (size_t i = 0; i < n; i++) {
    uint8_t* e = flat_.data() + i * el;
    for (size_t j = 0; j < w; j++) {
      uint8_t word[8];
      util::StoreBE64(std::span<uint8_t>(word, 8), 0, a[i * w + j]);
      std::memcpy(e + j * 8, word, std::min<size_t>(8, el - j * 8));
    }
  }
}

std::vector<uint32_t> SBTLevelSizes(uint64_t n, uint32_t cap) {
  std::vector<uint32_t> sizes;
  if (n == 0) return sizes;
  const uint64_t nodes = (n + cap - 1) / cap;
  sizes.assign(nodes, cap);
  sizes.back() = static_cast<uint32_t>(n - (nodes - 1) * cap);
  if (nodes >= 2 && sizes.back() < cap / 2) {
    const uint32_t both = cap + sizes.back();
    sizes[nodes - 2] = both - both / 2;
    sizes[nodes - 1] = both / 2;
  }
  return sizes;
}

std::pair<uint32_t, Error> SBTBuilder::Build(const HandleDb& h, const TreeOptions& opts) {
  if (count_ == 0) return {0, Error()};
  sort();
  const uint32_t el = entryLen_, keyLen = el - 8;
  // A leaf grows up to the split threshold; an inner node splits on reaching it, so it
  // holds one entry less, and is built with one more less again.
  const uint32_t capLeaf = std::max<uint32_t>(2, (opts.SplitThreshold(el) - btEntriesOff) / el);
  const uint32_t capInner = std::max<uint32_t>(2, capLeaf >= 4 ? capLeaf - 2 : 2);

  // A built node: its page and the entry (index into the sorted entries) it begins with.
  struct Built {
    uint32_t pid;
    size_t first;
  };
  std::vector<Built> level;
  uint32_t owner = kNewTree;
  NodePtr prev;
  size_t pos = 0;
  for (uint32_t s : SBTLevelSizes(count_, capLeaf)) {
    NodePtr leaf = btNew(h, true, IndexTypeBTree, static_cast<uint16_t>(el), owner);
    if (owner == kNewTree) owner = leaf->pageID();
    std::memcpy(leaf->entries().data(), flat_.data() + pos * el, size_t{s} * el);
    btSetCount(*leaf, s);
    if (prev) {
      leaf->info().SetPrePage(prev->pageID());
      prev->info().SetNextPage(leaf->pageID());
      if (Error err = btSave(h, *prev)) return {0, err};
    }
    level.push_back({leaf->pageID(), pos});
    pos += s;
    prev = std::move(leaf);
  }
  if (Error err = btSave(h, *prev)) return {0, err};

  while (level.size() > 1) {
    std::vector<Built> up;
    size_t child = 0;
    for (uint32_t s : SBTLevelSizes(level.size(), capInner)) {
      NodePtr node = btNew(h, false, IndexTypeBTree, static_cast<uint16_t>(el), owner);
      for (uint32_t i = 0; i < s; i++, child++) {
        // An inner entry: the child's first key, 4 zero bytes, the child's page id.
        std::span<uint8_t> e = node->entries().subspan(size_t{i} * el, el);
        std::memcpy(e.data(), flat_.data() + level[child].first * el, keyLen);
        util::StoreBE32(e, el - 4, level[child].pid);
      }
      btSetCount(*node, s);
      if (Error err = btSave(h, *node)) return {0, err};
      up.push_back({node->pageID(), level[child - s].first});
    }
    level = std::move(up);
  }
  return {level[0].pid, Error()};
}

}  // namespace vorn::btree
