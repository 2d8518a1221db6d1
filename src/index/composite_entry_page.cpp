#include "index/composite_entry_page.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace vorn::composite {

int compareKey(ByteView a, ByteView b) {
  size_t words = std::min(a.size(), b.size()) / 8;
  for (size_t w = 0; w < words; w++) {
    uint64_t x = util::LoadBE64(a, w * 8), y = util::LoadBE64(b, w * 8);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Bytes padKey(ByteView key, uint32_t keyPartLen) {
  Bytes k(keyPartLen, 0);
  std::copy_n(key.begin(), std::min<size_t>(key.size(), keyPartLen), k.begin());
  return k;
}

Bytes makeEntry(ByteView key, uint64_t id, uint32_t entryLen) {
  Bytes e = padKey(key, entryLen - pkIDLen);
  e.resize(entryLen);
  util::StoreBE64(e, entryLen - pkIDLen, id);
  return e;
}

int compareEntry(ByteView a, ByteView b) {
  const size_t k = a.size() - pkIDLen;
  if (int c = compareKey(a.first(k), b.first(k)); c != 0) return c;
  uint64_t x = util::LoadBE64(a, k), y = util::LoadBE64(b, k);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The search starts from a guess when the page is long: where e would lie if the page's
// keys were spread evenly between its first and last entries (by their first words), then
// gallops out from there and halves the last step. With keys of no order (hashes, random
// codes) the guess lands a few entries off, so a search touches a few cache lines of a
// 16 KiB page instead of one per halving; with any other keys it costs at most twice the
// halvings. The result is the same either way.
uint32_t lowerBoundEntry(const index::ChainPage& p, ByteView e) {
  const uint32_t n = p.count;
  auto below = [&](uint32_t i) { return compareEntry(p.EntryAt(i).first(e.size()), e) < 0; };
  uint32_t left = 0, right = n;
  if (n >= 32 && e.size() >= 8) {
    const uint64_t lo = util::LoadBE64(p.EntryAt(0), 0), hi = util::LoadBE64(p.EntryAt(n - 1), 0);
    const uint64_t t = std::clamp(util::LoadBE64(e, 0), lo, hi);
    if (lo < hi) {
      const double f = static_cast<double>(t - lo) / static_cast<double>(hi - lo);
      const uint32_t g = std::min(n - 1, static_cast<uint32_t>(f * static_cast<double>(n - 1)));
      if (below(g)) {
        left = g + 1;
        for (uint32_t step = 1;; step *= 2) {
          if (step >= n - g) break;  // right stays n
          if (!below(g + step)) {
            right = g + step;
            break;
          }
          left = g + step + 1;
        }
      } else {
        right = g;
        for (uint32_t step = 1;; step *= 2) {
          if (step > g) break;  // left stays 0
          if (below(g - step)) {
            left = g - step + 1;
            break;
          }
          right = g - step;
        }
      }
    }
  }
  while (left < right) {
    uint32_t mid = left + (right - left) / 2;
    if (below(mid)) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left;
}

uint32_t CompositeEntryPage::lowerBound(ByteView paddedKey) const {
  uint32_t left = 0, right = p_.count;
  while (left < right) {
    uint32_t mid = left + (right - left) / 2;
    if (compareKey(p_.EntryAt(mid).first(keyLen()), paddedKey) < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left;
}

uint32_t CompositeEntryPage::Find(ByteView key, index::PKFilter pkID) const {
  const uint32_t k = keyLen();
  Bytes pk = padKey(key, k);
  for (uint32_t i = lowerBound(pk); i < p_.count; i++) {
    auto e = p_.EntryAt(i);
    if (compareKey(e.first(k), pk) != 0) break;
    if (!pkID || util::LoadBE64(e, k) == *pkID) return i;
  }
  return p_.count;
}

Error CompositeEntryPage::Insert(ByteView key, uint64_t pkID) {
  if (p_.entryLen <= pkIDLen || !p_.HasRoom()) return Error::New("compose index: no room for an entry");
  const uint32_t k = keyLen(), el = p_.entryLen;
  Bytes pk = padKey(key, k);
  uint32_t pos = lowerBound(pk);
  uint8_t* base = p_.buf->data() + page::IndexHeadSize;
  std::memmove(base + (pos + 1) * el, base + pos * el, (p_.count - pos) * el);
  std::memcpy(base + pos * el, pk.data(), k);
  p_.count++;
  util::StoreBE64(p_.Entry(pos), k, pkID);
  return Error();
}

void CompositeEntryPage::Remove(uint32_t pos) {
  const uint32_t el = p_.entryLen;
  uint8_t* base = p_.buf->data() + page::IndexHeadSize;
  std::copy(base + (pos + 1) * el, base + p_.count * el, base + pos * el);
  std::fill(base + (p_.count - 1) * el, base + p_.count * el, 0);
  p_.count--;
}

Bytes CompositeEntryPage::IDAt(uint32_t pos) const {
  auto id = p_.EntryAt(pos).subspan(keyLen(), pkIDLen);
  return Bytes(id.begin(), id.end());
}

}  // namespace vorn::composite
