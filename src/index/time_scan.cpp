// Range reads over a time index: the chain's entries, then the data pages they name.
#include <algorithm>
#include <cstdint>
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
  EntryPos at;  // where the entry is
};

// The chain's entries in chain order that can hold keys from `from` up to `upTo`: from
// the last entry that begins below `from` (its page may hold rows at `from`) up to, and
// without, the first entry that begins above `upTo`. Entries must ascend across the
// chain; a chain that does not is damaged.
// The walk starts at start.chainPage (0: the entry page), there at entry start.idx, or, when
// keep is not 0, at the last `keep` entries of that page up to `upTo`; when stop.chainPage is
// not 0 it ends before entry stop.idx of that page, which it must meet, and it ends once
// `most` entries are out. Entries before the start are not looked at: the caller knows it
// needs none of them, or will take them next.
Error loadEntries(const HandleDb& h, uint32_t entryPage, EntryPos start, uint32_t keep, EntryPos stop, uint64_t from,
                  std::optional<uint64_t> upTo, std::vector<TimeEntry>& out, size_t most = SIZE_MAX) {
  out.clear();
  if (entryPage == 0) return Error();
  std::optional<TimeEntry> before;  // the last entry below `from` seen so far
  uint64_t lastBegin = 0;
  ChainWalk walk(h, entryPage, timeindex::MinEntryLen, /*inPlace=*/true, IndexTypeTime);
  if (start.chainPage != 0) walk.StartAt(start.chainPage);
  bool first = true;
  for (;;) {
    auto [cp, err] = walk.Next();
    if (err) return err;
    if (cp.id == 0 && stop.chainPage != 0) return Error::Corrupt(start.chainPage, "index chain page changed under a read");
    if (cp.id == 0) break;
    const ChainPage& page = cp;  // a lambda may not capture a structured binding (clang 14)
    const bool last = cp.id == stop.chainPage;
    uint32_t i = 0, end = last ? std::min(stop.idx, cp.count) : cp.count;
    auto entryOf = [&page](uint32_t k) {
      ByteView e = page.EntryAt(k);
      return TimeEntry{timeindex::entryBegin(e), timeindex::entryDataPage(e), EntryPos{page.id, k}};
    };
    if (first) {
      i = start.idx;
      if (keep != 0 && end > 0) {
        // The last `keep` entries not above upTo (found by the search).
        auto beginAt = [&page](uint32_t k) { return timeindex::entryBegin(page.EntryAt(k)); };
        const uint32_t top = upTo && *upTo < UINT64_MAX
                                 ? keysearch::LowerBound(end, *upTo + 1, beginAt(0), beginAt(end - 1), beginAt)
                                 : end;
        i = std::max(i, top > keep ? top - keep : 0);
      }
      first = false;
    }
    if (i < end) {
      ByteView lastEntry = cp.EntryAt(end - 1);
      // A page wholly below `from` only moves `before` (its order still checked at its ends).
      if (out.empty() && timeindex::entryBegin(lastEntry) < from) {
        const uint64_t firstBegin = timeindex::entryBegin(cp.EntryAt(i));
        if (firstBegin < lastBegin || timeindex::entryBegin(lastEntry) < firstBegin) {
          return Error::Corrupt(cp.id, "time index entries out of order");
        }
        before = entryOf(end - 1);
        lastBegin = before->begin;
        i = end;
      } else if (out.empty()) {
        // The page that reaches `from`: its entries below it are found by the search (begin
        // times spread about evenly), the last of them the one whose page may hold `from`.
        auto beginAt = [&page, i](uint32_t k) { return timeindex::entryBegin(page.EntryAt(i + k)); };
        const uint32_t lb = i + keysearch::LowerBound(end - i, from, beginAt(0), timeindex::entryBegin(lastEntry), beginAt);
        if (lb > i) {
          before = entryOf(lb - 1);
          if (before->begin < lastBegin) return Error::Corrupt(cp.id, "time index entries out of order");
          lastBegin = before->begin;
        }
        i = lb;
      }
    }
    for (; i < end; i++) {
      const TimeEntry te = entryOf(i);
      if (te.begin < lastBegin) return Error::Corrupt(cp.id, "time index entries out of order");
      lastBegin = te.begin;
      if (upTo && te.begin > *upTo) {
        if (out.empty() && before) out.push_back(*before);
        return Error();
      }
      if (te.begin < from) {
        before = te;
        continue;
      }
      if (out.empty() && before) out.push_back(*before);
      out.push_back(te);
      if (out.size() >= most) return Error();
    }
    if (last) break;
  }
  if (out.empty() && before) out.push_back(*before);
  return Error();
}

}  // namespace

Error VisitDataPageRows(const HandleDb& h, uint32_t dpID, const RangeBounds& bounds, const RowVisitor& visit,
                        RangeStats& stats) {
  auto [dp, err] = datapage::DataPage::Open(h, dpID);
  if (err) return err;
  // Open checked that the slots tile [HdrSize, DataEnd) inside the page.
  ByteView img = dp->Image();
  // One slot: false when the visit stops before it.
  auto slot = [&](uint32_t off, bool inOrder, Error& e) {
    const uint32_t word = util::LoadLE32(img, off);
    if ((word & datapage::DeletedFlag) != 0) return true;
    ByteView stored = img.subspan(off + 4, word & ~datapage::DeletedFlag);
    auto key = StoredRowKey(stored, bounds.keyWidth);
    if (!key) {
      e = Error::Corrupt(dpID, "stored row shorter than its key");
      return false;
    }
    const KeyID k{*key, util::LoadBE64(stored, 0)};
    if (k < bounds.lo || (bounds.hi && !(k < *bounds.hi))) return true;
    // In key order, a full visit ends where the key moves past the last one seen.
    if (inOrder && stats.Full(bounds) && (bounds.descending ? k.key < *stats.minKey : k.key > *stats.maxKey)) {
      stats.stoppedShort = true;
      return false;
    }
    if ((e = visit(k, stored))) return false;
    stats.visited++;
    if (!stats.minKey || k.key < *stats.minKey) stats.minKey = k.key;
    if (!stats.maxKey || k.key > *stats.maxKey) stats.maxKey = k.key;
    return true;
  };
  Error e;
  // On a page in time order only the run of slots whose keys can be in range is read, of
  // one length each, in the scan's direction.
  if (auto span = dp->FieldSlotSpan(bounds.lo.key, bounds.hi ? std::optional<uint64_t>(bounds.hi->key) : std::nullopt,
                                    std::min<uint32_t>(bounds.keyWidth, 8))) {
    const uint32_t slots = (span->end - span->first) / span->stride;
    for (uint32_t n = 0; n < slots; n++) {
      const uint32_t off = span->first + (bounds.descending ? slots - 1 - n : n) * span->stride;
      if (!slot(off, true, e)) break;
    }
    return e;
  }
  for (uint32_t off = datapage::HdrSize; off + 4 <= dp->DataEnd();) {
    const uint32_t next = off + 4 + (util::LoadLE32(img, off) & ~datapage::DeletedFlag);
    if (!slot(off, false, e)) break;
    off = next;
  }
  return e;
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
                           const StartFor& startFor) {
  std::vector<TimeEntry> entries;
  // Rows of key t lie on the pages of entries with begin <= t only.
  std::optional<uint64_t> upTo;
  if (bounds.hi) upTo = bounds.hi->key;
  RangeStats st;
  auto page = [&](const TimeEntry& e) {
    return e.dataPage == 0 ? timeindex::errEntryNamesPageZero(e.at.chainPage) : VisitDataPageRows(h, e.dataPage, bounds, visit, st);
  };
  constexpr uint32_t kWindow = 32;
  if (!bounds.descending) {
    // The entries a window at a time, each with the next one's begin at hand (the window's
    // last entry, read again as the next window's first), so that a read from the
    // chain's start, or a range without an end, loads the few entries it visits, not every
    // one up to the end. Without startFor one window holds the whole range.
    EntryPos start{startFor ? startFor(bounds.lo.key) : 0, 0};
    const size_t most = startFor ? kWindow + 1 : SIZE_MAX;
    for (;;) {
      if (Error err = loadEntries(h, entryPage, start, 0, EntryPos{}, bounds.lo.key, upTo, entries, most)) {
        return {false, err};
      }
      const size_t n = entries.size();
      const bool more = n == most;
      // The rows of page i lie between begin(i) and begin(i+1): the entries start at the
      // page before the first entry that begins at or after the range's start.
      for (size_t i = 0; i + (more ? 1 : 0) < n; i++) {
        if (Error err = page(entries[i])) return {false, err};
        if (st.stoppedShort) return {false, Error()};
        if (i + 1 == n) break;
        // Every later row is at or after the next begin: stop when that is past what we
        // have, or (when the caller drops the rows at or after it) below some of it.
        if (st.Full(bounds)) {
          const uint64_t next = entries[i + 1].begin;
          if (next > *st.maxKey) return {false, Error()};
          if (bounds.mayCut && *st.minKey < next) return {false, Error(), next};
        }
      }
      if (!more) return {true, Error()};
      start = entries.back().at;
    }
  }
  // Descending: the entries are taken a window at a time from the range's top down (the
  // first window the last entries of the directory's page for the top and every page
  // after it; each next one the entries before the window above, on its page or on the
  // pages from the directory's page for that window's first begin), so that a read of
  // the newest rows loads a few entries of the chain's last page, not every entry from
  // the range's start. Without startFor one window holds the whole range.
  EntryPos start{startFor ? startFor(upTo.value_or(UINT64_MAX)) : 0, 0}, stop;
  uint32_t keep = startFor ? kWindow : 0;
  for (;;) {
    if (Error err = loadEntries(h, entryPage, start, keep, stop, bounds.lo.key, upTo, entries)) return {false, err};
    // The last window: it reaches the entry whose page holds the range's start, or the
    // chain's first entry.
    const bool lastWindow = !startFor || entries.empty() || entries.front().begin < bounds.lo.key ||
                            (entries.front().at.idx == 0 && entries.front().at.chainPage == entryPage);
    for (size_t i = entries.size(); i-- > 0;) {
      if (Error err = page(entries[i])) return {false, err};
      if (st.stoppedShort) return {false, Error()};
      // Every earlier row is at or before this page's begin.
      if (entries[i].begin < bounds.lo.key) return {true, Error()};
      if (st.Full(bounds) && (i > 0 || !lastWindow)) {
        const uint64_t begin = entries[i].begin;
        if (begin < *st.minKey) return {false, Error()};
        if (bounds.mayCut && *st.maxKey > begin) return {false, Error(), begin};
      }
    }
    if (lastWindow) return {true, Error()};
    const TimeEntry& f = entries.front();
    stop = f.at;
    if (f.at.idx > 0) {
      start = EntryPos{f.at.chainPage, f.at.idx > kWindow ? f.at.idx - kWindow : 0};
      keep = 0;
      continue;
    }
    const uint32_t before = startFor(f.begin);
    if (before == f.at.chainPage) return {false, Error::Corrupt(before, "time index directory names no earlier page")};
    start = EntryPos{before, 0};
    keep = kWindow;
  }
}

}  // namespace vorn::index
