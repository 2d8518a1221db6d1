// Range reads over a time index: the chain's entries, then the data pages they name.
#include <algorithm>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/key_search.h"
#include "index/range_scan.h"
#include "index/time_placement.h"

namespace vorn::index {

namespace {

struct TimeEntry {
  uint64_t begin;
  uint32_t dataPage;
};

// The chain's entries in chain order that can hold keys from `from` up to `upTo`: from
// the last entry that begins below `from` (its page may hold rows at `from`) up to, and
// without, the first entry that begins above `upTo`. Entries must ascend across the
// chain; a chain that does not is damaged.
Error loadEntries(const HandleDb& h, uint32_t entryPage, uint32_t startPage, uint64_t from,
                  std::optional<uint64_t> upTo, std::vector<TimeEntry>& out) {
  out.clear();
  if (entryPage == 0) return Error();
  std::optional<TimeEntry> before;  // the last entry below `from` seen so far
  uint64_t lastBegin = 0;
  ChainWalk walk(h, entryPage, timeindex::MinEntryLen, /*inPlace=*/true, IndexTypeTime);
  if (startPage != 0) walk.StartAt(startPage);
  for (;;) {
    auto [cp, err] = walk.Next();
    if (err) return err;
    if (cp.id == 0) break;
    if (cp.count == 0) continue;
    ByteView lastEntry = cp.EntryAt(cp.count - 1);
    uint32_t i = 0;
    // A page wholly below `from` only moves `before` (its order still checked at its ends).
    if (out.empty() && timeindex::entryBegin(lastEntry) < from) {
      const uint64_t first = timeindex::entryBegin(cp.EntryAt(0));
      if (first < lastBegin || timeindex::entryBegin(lastEntry) < first) {
        return Error::Corrupt(cp.id, "time index entries out of order");
      }
      before = TimeEntry{timeindex::entryBegin(lastEntry), timeindex::entryDataPage(lastEntry)};
      lastBegin = before->begin;
      continue;
    }
    // The page that reaches `from`: its entries below it are found by the search (begin
    // times spread about evenly), the last of them the one whose page may hold `from`.
    if (out.empty()) {
      const ChainPage& page = cp;  // a lambda may not capture a structured binding (clang 14)
      auto beginAt = [&page](uint32_t k) { return timeindex::entryBegin(page.EntryAt(k)); };
      i = keysearch::LowerBound(cp.count, from, beginAt(0), timeindex::entryBegin(lastEntry), beginAt);
      if (i > 0) {
        const uint64_t b = beginAt(i - 1);
        if (b < lastBegin) return Error::Corrupt(cp.id, "time index entries out of order");
        before = TimeEntry{b, timeindex::entryDataPage(cp.EntryAt(i - 1))};
        lastBegin = b;
      }
    }
    for (; i < cp.count; i++) {
      ByteView e = cp.EntryAt(i);
      const uint64_t begin = timeindex::entryBegin(e);
      if (begin < lastBegin) return Error::Corrupt(cp.id, "time index entries out of order");
      lastBegin = begin;
      if (upTo && begin > *upTo) {
        if (out.empty() && before) out.push_back(*before);
        return Error();
      }
      const TimeEntry te{begin, timeindex::entryDataPage(e)};
      if (begin < from) {
        before = te;
        continue;
      }
      if (out.empty() && before) out.push_back(*before);
      out.push_back(te);
    }
  }
  if (out.empty() && before) out.push_back(*before);
  return Error();
}

}  // namespace

Error VisitDataPageRows(const HandleDb& h, uint32_t dpID, const RangeBounds& bounds, const RowVisitor& visit,
                        RangeStats& stats) {
  auto [dp, err] = datapage::DataPage::Open(h, dpID);
  if (err) return err;
  // Open checked that the slots tile [HdrSize, DataEnd) inside the page. On a page in
  // time order only the run of slots whose keys can be in range is read.
  ByteView img = dp->Image();
  uint32_t from = datapage::HdrSize, end = dp->DataEnd();
  if (auto span = dp->FieldSlotSpan(bounds.lo.key, bounds.hi ? std::optional<uint64_t>(bounds.hi->key) : std::nullopt,
                                    std::min<uint32_t>(bounds.keyWidth, 8))) {
    std::tie(from, end) = *span;
  }
  for (uint32_t off = from; off + 4 <= end;) {
    const uint32_t word = util::LoadLE32(img, off);
    const uint32_t len = word & ~datapage::DeletedFlag;
    const uint32_t body = off + 4;
    off = body + len;
    if ((word & datapage::DeletedFlag) != 0) continue;
    ByteView stored = img.subspan(body, len);
    auto key = StoredRowKey(stored, bounds.keyWidth);
    if (!key) return Error::Corrupt(dpID, "stored row shorter than its key");
    const KeyID k{*key, util::LoadBE64(stored, 0)};
    if (k < bounds.lo || (bounds.hi && !(k < *bounds.hi))) continue;
    if (Error e = visit(k, stored)) return e;
    stats.visited++;
    if (!stats.minKey || k.key < *stats.minKey) stats.minKey = k.key;
    if (!stats.maxKey || k.key > *stats.maxKey) stats.maxKey = k.key;
  }
  return Error();
}

std::optional<uint64_t> StoredRowKey(ByteView storedRow, uint32_t keyWidth) {
  keyWidth = std::min<uint32_t>(keyWidth, 8);
  if (storedRow.size() < timeindex::StoredKeyOffset + keyWidth) return std::nullopt;
  uint64_t k = 0;
  for (uint32_t i = 0; i < 8; i++) {
    k = (k << 8) | (i < keyWidth ? storedRow[timeindex::StoredKeyOffset + i] : 0);
  }
  return k;
}

RangeResult VisitTimeRange(const HandleDb& h, uint32_t entryPage, const RangeBounds& bounds, const RowVisitor& visit,
                           uint32_t startPage) {
  std::vector<TimeEntry> entries;
  // Rows of key t lie on the pages of entries with begin <= t only.
  std::optional<uint64_t> upTo;
  if (bounds.hi) upTo = bounds.hi->key;
  if (Error err = loadEntries(h, entryPage, startPage, bounds.lo.key, upTo, entries)) return {false, err};
  RangeStats st;
  auto page = [&](uint32_t dp) { return dp == 0 ? Error() : VisitDataPageRows(h, dp, bounds, visit, st); };
  const size_t n = entries.size();
  if (n == 0) return {true, Error()};
  if (!bounds.descending) {
    // The rows of page i lie between begin(i) and begin(i+1): the entries start at the
    // page before the first entry that begins at or after the range's start.
    for (size_t i = 0; i < n; i++) {
      if (Error err = page(entries[i].dataPage)) return {false, err};
      if (i + 1 == n) break;
      // Every later row is at or after the next begin: stop when that is past what we
      // have, or (when the caller drops the rows at or after it) below some of it.
      if (st.Full(bounds)) {
        const uint64_t next = entries[i + 1].begin;
        if (next > *st.maxKey) return {false, Error()};
        if (bounds.mayCut && *st.minKey < next) return {false, Error(), next};
      }
    }
    return {true, Error()};
  }
  for (size_t i = n; i-- > 0;) {
    if (Error err = page(entries[i].dataPage)) return {false, err};
    // Every earlier row is at or before this page's begin.
    if (entries[i].begin < bounds.lo.key) break;
    if (st.Full(bounds) && i > 0) {
      const uint64_t begin = entries[i].begin;
      if (begin < *st.minKey) return {false, Error()};
      if (bounds.mayCut && *st.maxKey > begin) return {false, Error(), begin};
    }
  }
  return {true, Error()};
}

}  // namespace vorn::index
