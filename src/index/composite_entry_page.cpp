#include "index/composite_entry_page.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "index/key_search.h"

namespace vorn::composite {

int compareKey(ByteView a, ByteView b) {
  // Only whole words count: with 12-byte keys one word is compared, and keys that differ only in
  // the last 4 bytes give 0.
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

// Key parts are sorted within a page (the rule of every version), so their first words
// are in order: an interpolated search over the first words (key_search.h) finds the
// first entry whose word is not below e's in a probe or two, even with keys in no order
// (hashes, random codes), touching a few cache lines of a 16 KiB page instead of one per
// halving; a gallop over the entries sharing that word finishes. Key parts shorter than a
// word (possible only in damaged or hand-made pages) are searched by the gallop alone.
uint32_t lowerBoundEntry(const index::ChainPage& p, ByteView e) { return lowerBoundEntry(p, e, 0, p.count); }

uint32_t lowerBoundEntry(const index::ChainPage& p, ByteView e, uint32_t begin, uint32_t n) {
  auto below = [&](uint32_t i) { return compareEntry(p.EntryAt(begin + i).first(e.size()), e) < 0; };
  uint32_t from = 0;
  if (n > 0 && e.size() >= pkIDLen + 8) {
    auto word = [&](uint32_t i) { return util::LoadBE64(p.EntryAt(begin + i), 0); };
    from = keysearch::LowerBound(n, util::LoadBE64(e, 0), word(0), word(n - 1), word);
  }
  return keysearch::GallopFrom(n, from, below);
}

std::pair<uint32_t, Error> insertRunOf(const index::ChainPage& p) {
  const uint32_t run = util::LoadLE32(p.Image(), insertRunOffset);
  if (run > insertRunMax) return {0, Error::Corrupt(p.id, "composite insert run longer than a run may be")};
  if (run > p.count) return {0, Error::Corrupt(p.id, "composite insert run longer than the page's entries")};
  return {run, Error()};
}

std::pair<uint32_t, Error> insertRunOf(const index::ChainPage& p, uint32_t tail) {
  if (tail == 0) return {0, Error()};
  return insertRunOf(p);
}

void setInsertRun(std::span<uint8_t> page, uint32_t run) { util::StoreLE32(page, insertRunOffset, run); }

bool RunView::below(uint32_t a, uint32_t b) const {
  return compareEntry(p_.EntryAt(a).first(ordLen_), p_.EntryAt(b).first(ordLen_)) < 0;
}

ByteView RunView::First() const {
  const uint32_t m = MainLen();
  if (run_ == 0) return p_.EntryAt(0);
  if (m == 0) return p_.EntryAt(m);
  return below(m, 0) ? p_.EntryAt(m) : p_.EntryAt(0);
}

ByteView RunView::Last() const {
  const uint32_t m = MainLen(), n = p_.count;
  if (run_ == 0 || m == 0) return p_.EntryAt(n - 1);
  return below(m - 1, n - 1) ? p_.EntryAt(n - 1) : p_.EntryAt(m - 1);
}

RunView::Bound RunView::LowerBound(ByteView e) const {
  Bound b;
  const uint32_t m = MainLen();
  b.mainPos = lowerBoundEntry(p_, e, 0, m);
  if (run_ == 0) {
    b.rank = b.slot = b.mainPos;
    return b;
  }
  b.runPos = RunLowerBound(e);
  b.rank = b.mainPos + b.runPos;
  if (b.mainPos < m && (b.runPos == run_ || !below(m + b.runPos, b.mainPos))) {
    b.slot = b.mainPos;
  } else {
    b.slot = b.runPos < run_ ? m + b.runPos : p_.count;
  }
  return b;
}

uint32_t RunView::RunLowerBound(ByteView e) const {
  // The run is short: halving it touches a few neighbouring lines.
  const uint32_t m = MainLen();
  uint32_t lo = 0, hi = run_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (compareEntry(p_.EntryAt(m + mid).first(e.size()), e) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void RunView::PrefetchRun() const {
  if (run_ == 0) return;
  const uint8_t* from = p_.EntryAt(MainLen()).data();
  const uint8_t* end = p_.EntryAt(p_.count - 1).data() + p_.entryLen;
  for (const uint8_t* at = from; at < end; at += 64) __builtin_prefetch(at);
  __builtin_prefetch(end - 1);
}

bool RunView::FirstBelow(ByteView e) const {
  const uint32_t m = MainLen();
  auto isBelow = [&](uint32_t slot) { return compareEntry(p_.EntryAt(slot).first(e.size()), e) < 0; };
  return (m > 0 && isBelow(0)) || (run_ > 0 && isBelow(m));
}

bool RunView::LastBelow(ByteView e) const {
  const uint32_t m = MainLen();
  auto isBelow = [&](uint32_t slot) { return compareEntry(p_.EntryAt(slot).first(e.size()), e) < 0; };
  // The insert run's last entry first: its lines are fetched with the run (PrefetchRun), and
  // an entry in no key order is below it most of the time, which settles it without the
  // main run's last entry, another cold line.
  return (run_ == 0 || isBelow(p_.count - 1)) && (m == 0 || isBelow(m - 1));
}

uint32_t RunView::SlotOf(uint32_t i) const {
  if (run_ == 0) return i;
  if (order_.empty()) {
    const uint32_t m = MainLen(), n = p_.count;
    order_.reserve(n);
    uint32_t a = 0, r = m;
    while (a < m || r < n) {
      if (r == n || (a < m && !below(r, a))) {
        order_.push_back(static_cast<uint16_t>(a++));
      } else {
        order_.push_back(static_cast<uint16_t>(r++));
      }
    }
  }
  return order_[i];
}

void RunView::Merge(uint32_t from, ByteView entry, Bytes& out) const {
  const uint32_t m = MainLen(), n = p_.count, el = p_.entryLen;
  out.clear();
  out.reserve((n - from + (entry.empty() ? 0 : 1)) * el);
  auto put = [&](ByteView x) { out.insert(out.end(), x.begin(), x.end()); };
  bool placed = entry.empty();
  auto beforeEntry = [&](uint32_t slot) {
    return placed || compareEntry(p_.EntryAt(slot).first(ordLen_), entry.first(ordLen_)) < 0;
  };
  uint32_t a = from, r = m;
  while (a < m || r < n) {
    const bool fromMain = r == n || (a < m && !below(r, a));
    const uint32_t slot = fromMain ? a : r;
    if (!beforeEntry(slot)) {
      put(entry);
      placed = true;
      continue;
    }
    put(p_.EntryAt(slot));
    (fromMain ? a : r)++;
  }
  if (!placed) put(entry);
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
    // Any id: the entry must have every byte of the key, also those after its last whole
    // word, which take no part in the order (the 12-byte slot of a dynamic field).
    if (pkID ? util::LoadBE64(e, k) == *pkID : std::equal(pk.begin(), pk.end(), e.begin())) return i;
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
  // The ranges overlap, and a forward copy is right because the target starts below the source.
  // With pos the last entry nothing is copied and its slot is just zeroed.
  std::copy(base + (pos + 1) * el, base + p_.count * el, base + pos * el);
  std::fill(base + (p_.count - 1) * el, base + p_.count * el, 0);
  p_.count--;
}

Bytes CompositeEntryPage::IDAt(uint32_t pos) const {
  auto id = p_.EntryAt(pos).subspan(keyLen(), pkIDLen);
  return Bytes(id.begin(), id.end());
}

}  // namespace vorn::composite
