// Reading the entries of a composite chain (index/range_scan.h, composite_handler.h).
#include <algorithm>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "index/range_scan.h"

namespace vorn::index {

using composite::compareEntry;
using composite::compareKey;
using composite::makeEntry;
using composite::pkIDLen;
using composite::RunView;

namespace {

// The prefix test of a scan: the key's first bytes are the prefix's.
bool hasPrefix(ByteView key, ByteView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

RangeResult CompositeHandler::VisitPrefix(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                                          const EntryVisitor& visit) const {
  return VisitPrefix(h, entryPage, scan, [&](ByteView key, uint64_t id, ByteView) { return visit(key, id); });
}

RangeResult CompositeHandler::VisitPrefix(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                                          const CompositeVisitor& visit) const {
  if (entryPage == 0) return RangeResult(true, Error());
  CompositeScan rest = scan;
  uint64_t visited = 0;
  // Counts what is passed on, and remembers it: a scan cut short by a stale directory
  // resumes after the last entry it visited.
  const CompositeVisitor counted = [&](ByteView key, uint64_t id, ByteView hk) -> Error {
    visited++;
    rest.after = std::make_pair(Bytes(key.begin(), key.end()), id);
    return visit(key, id, hk);
  };
  const uint32_t tail = composite::tailOf(scan.holdingKeyForm);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (scan.target != 0 && visited >= scan.target) return RangeResult(false, Error());
    Directory& d = directory(h, entryPage, tail);
    if (tail != 0) {
      // Only damage leaves a chain of this form without a usable directory.
      auto [hd, herr] = heldDirectory(h, entryPage);
      if (herr) return RangeResult(false, herr);
    }
    if (!d.built || !d.ordered) break;
    rest.target = scan.target == 0 ? 0 : scan.target - visited;
    bool stale = false;
    RangeResult r = visitOrdered(h, entryPage, d, rest, counted, stale);
    if (!stale) return r;
    d.built = false;
  }
  if (scan.target != 0 && visited >= scan.target) return RangeResult(false, Error());
  rest.target = scan.target == 0 ? 0 : scan.target - visited;
  return visitByWalk(h, entryPage, rest, counted);
}

// An ordered chain, from the page the directory names for the scan's start. Ascending, the
// start page is checked as locate checks it and the walk goes forward. Descending, each page
// is reached from the one after it through the directory: the page named must be one of this
// chain's whose link leads to the page just read (past empty pages only), and the first page
// must be the last one holding entries in the range (the next page with entries begins past
// it). A check that fails sets stale and stops; nothing visited is visited twice.
RangeResult CompositeHandler::visitOrdered(const HandleDb& h, uint32_t entryPage, Directory& d,
                                           const CompositeScan& scan, const CompositeVisitor& visit,
                                           bool& stale) const {
  const uint32_t el = d.entryLen, ol = d.ordLen, k = ol - pkIDLen;
  const uint32_t minLen = composite::minEntryLen(d.tail);
  if (scan.prefix.size() > k) return RangeResult(true, Error());
  const Bytes lowKey = composite::padKey(scan.prefix, k);  // every key with the prefix is within
  Bytes highKey(k, 0xFF);                                  // [lowKey, highKey] in chain order
  std::copy(scan.prefix.begin(), scan.prefix.end(), highKey.begin());
  std::optional<Bytes> after;
  if (scan.after) after = makeEntry(scan.after->first, scan.after->second, ol);
  uint64_t visited = 0;
  // Visits entry e when it is in the scan; false when the scan's range ends before it.
  // full: the target was reached (the visit is not done: the entry is in the range).
  bool full = false;
  Error verr;
  auto take = [&](ByteView whole) -> bool {
    const ByteView e = whole.first(ol), key = e.first(k);
    if (!scan.descending ? compareKey(key, highKey) > 0 : compareKey(key, lowKey) < 0) return false;
    if (after && (!scan.descending ? compareEntry(e, *after) <= 0 : compareEntry(e, *after) >= 0)) return true;
    if (!hasPrefix(key, scan.prefix)) return true;
    if (scan.target != 0 && visited >= scan.target) {
      full = true;
      return false;
    }
    visited++;
    verr = visit(key, util::LoadBE64(e, k), whole.subspan(ol));
    return !verr;
  };
  auto owned = [&](const ChainPage& p) {
    return ChainOwner(p.Image()) == entryPage &&
           page::ConstIndexHead(p.Image()).IndexType() == IndexTypeCompose && p.entryLen == el;
  };

  if (!scan.descending) {
    const Bytes from = after ? *after : makeEntry(lowKey, 0, ol);
    const size_t below = d.Below(from);
    const uint32_t start = below == 0 ? entryPage : d.ids[below - 1];
    ChainWalk walk(h, entryPage, minLen, true, IndexTypeCompose);
    walk.StartAt(start);
    for (;;) {
      auto [p, err] = walk.Next();
      if (err && walk.Last() == 0 && start != entryPage) {
        stale = true;
        return RangeResult();
      }
      if (err) return RangeResult(false, err);
      if (p.id == 0) return RangeResult(true, Error());
      // A start the directory names must still be a page of this chain, or the directory
      // is rebuilt and the read redone.
      if (ForeignStart(p, start, entryPage)) {
        stale = true;
        return RangeResult();
      }
      if (p.entryLen != el) return RangeResult(false, Error::Corrupt(p.id, "composite chain page of another entry length"));
      auto [run, rerr] = composite::insertRunOf(p, d.tail);
      if (rerr) return RangeResult(false, rerr);
      const RunView v(p, run, ol);
      if (p.id == start && start != entryPage && (p.count == 0 || compareEntry(v.First().first(ol), from) >= 0)) {
        stale = true;
        return RangeResult();
      }
      for (uint32_t i = v.LowerBound(from).rank; i < p.count; i++) {
        if (!take(v.At(i))) return RangeResult(!full && !verr, verr);
      }
    }
  }

  // Descending: the last entry in the range is below this bound (or at it, when inclusive).
  const Bytes bound = after ? *after : makeEntry(highKey, UINT64_MAX, ol);
  const bool inclusive = !after;
  auto inRange = [&](ByteView whole) {
    const ByteView e = whole.first(ol);
    return inclusive ? compareEntry(e, bound) <= 0 : compareEntry(e, bound) < 0;
  };
  // Whether the first page with entries from page `from` on (0: none) begins past the
  // range, as the directory promises when it names no page after the ones it gave.
  auto nextBeginsPast = [&](uint32_t from) -> std::pair<bool, Error> {
    ChainWalk walk(h, entryPage, minLen, true, IndexTypeCompose);
    walk.StartAt(from);
    for (;;) {
      auto [q, qerr] = walk.Next();
      if (qerr) return {false, qerr};
      if (q.id == 0) return {true, Error()};
      if (q.count > 0) {
        auto [run, rerr] = composite::insertRunOf(q, d.tail);
        if (rerr) return {false, rerr};
        return {!inRange(RunView(q, run, ol).First()), Error()};
      }
    }
  };
  const size_t below = d.Below(bound, inclusive);  // the pages beginning in the range
  if (below == 0) {
    // No page begins in the range: the entry page decides (empty, or beginning past it).
    auto [p, err] = viewChainPage(h, entryPage, minLen);
    if (err) return RangeResult(false, err);
    auto [run, rerr] = composite::insertRunOf(p, d.tail);
    if (rerr) return RangeResult(false, rerr);
    if (p.count > 0 && inRange(RunView(p, run, ol).First())) {
      stale = true;
      return RangeResult();
    }
    if (p.count == 0 && p.next != 0) {
      // The pages after an empty entry page must begin past the range too.
      std::pair<bool, Error> past = nextBeginsPast(p.next);
      if (past.second) return RangeResult(false, past.second);
      if (!past.first) {
        stale = true;
        return RangeResult();
      }
    }
    return RangeResult(true, Error());
  }
  size_t di = below - 1;
  uint32_t cur = d.ids[di];
  // The page after the first one must begin past the range.
  {
    auto [p, err] = viewChainPage(h, cur, minLen);
    if (err || !owned(p) || p.count == 0) {
      stale = true;
      return RangeResult();
    }
    auto [run, rerr] = composite::insertRunOf(p, d.tail);
    if (rerr) return RangeResult(false, rerr);
    if (!inRange(RunView(p, run, ol).First())) {
      stale = true;
      return RangeResult();
    }
    std::pair<bool, Error> past = nextBeginsPast(p.next);
    if (past.second) return RangeResult(false, past.second);
    if (!past.first) {
      stale = true;
      return RangeResult();
    }
  }
  bool first = true;
  for (;;) {
    auto [p, err] = viewChainPage(h, cur, minLen);
    if (err) {
      if (first) return RangeResult(false, err);
      stale = true;
      return RangeResult();
    }
    if (!owned(p)) {
      stale = true;
      return RangeResult();
    }
    auto [run, rerr] = composite::insertRunOf(p, d.tail);
    if (rerr) return RangeResult(false, rerr);
    const RunView v(p, run, ol);
    // The entries in range on this page, from the last.
    uint32_t end = first ? v.LowerBound(bound).rank : p.count;
    if (first && inclusive) {
      while (end < p.count && compareEntry(v.At(end).first(ol), bound) <= 0) end++;
    }
    first = false;
    for (uint32_t i = end; i-- > 0;) {
      if (!take(v.At(i))) return RangeResult(!full && !verr, verr);
    }
    if (cur == entryPage) return RangeResult(true, Error());
    // The page before: the directory's, or the entry page; its link must lead here.
    const uint32_t prev = di > 0 ? d.ids[di - 1] : entryPage;
    ChainWalk walk(h, entryPage, minLen, true, IndexTypeCompose);
    walk.StartAt(prev);
    bool leads = false;
    for (bool firstStep = true;; firstStep = false) {
      auto [q, qerr] = walk.Next();
      if (qerr || q.id == 0) break;
      if (q.next == cur) {
        leads = firstStep || q.count == 0;
        break;
      }
      if (!firstStep && q.count > 0) break;
      if (firstStep && q.count == 0 && prev != entryPage) break;  // the directory names pages with entries
    }
    if (!leads) {
      stale = true;
      return RangeResult();
    }
    if (di == 0 && prev == entryPage && d.ids[0] != entryPage) {
      // The entry page is not in the directory, so it was empty; it must still be.
      auto [ep, eerr] = viewChainPage(h, entryPage, minLen);
      if (eerr) return RangeResult(false, eerr);
      if (ep.count > 0) {
        stale = true;
        return RangeResult();
      }
      return RangeResult(true, Error());
    }
    if (di == 0) return RangeResult(true, Error());
    di--;
    cur = prev;
  }
}

// A chain of an earlier version: every entry read, those of the scan sorted.
RangeResult CompositeHandler::visitByWalk(const HandleDb& h, uint32_t entryPage, const CompositeScan& scan,
                                          const CompositeVisitor& visit) const {
  // Entries are kept whole; tail bytes (the holding key) follow each one's id.
  const uint32_t tail = composite::tailOf(scan.holdingKeyForm);
  std::vector<Bytes> entries;
  ChainWalk walk(h, entryPage, composite::minEntryLen(tail), true, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return RangeResult(false, err);
    if (p.id == 0) break;
    const uint32_t k = p.entryLen - pkIDLen - tail;
    for (uint32_t i = 0; i < p.count; i++) {
      ByteView e = p.EntryAt(i);
      if (hasPrefix(e.first(k), scan.prefix)) entries.emplace_back(e.begin(), e.end());
    }
  }
  // Entries of one chain share a length unless the chain mixes key parts; such entries
  // compare by their common key words, then by id.
  auto cmp = [tail](const Bytes& a, const Bytes& b) {
    const size_t ka = a.size() - pkIDLen - tail, kb = b.size() - pkIDLen - tail;
    ByteView x(a), y(b);
    if (int c = compareKey(x.first(std::min(ka, kb)), y.first(std::min(ka, kb))); c != 0) return c;
    uint64_t i = util::LoadBE64(a, ka), j = util::LoadBE64(b, kb);
    return i < j ? -1 : (i > j ? 1 : 0);
  };
  std::sort(entries.begin(), entries.end(), [&](const Bytes& a, const Bytes& b) {
    return scan.descending ? cmp(a, b) > 0 : cmp(a, b) < 0;
  });
  std::optional<Bytes> after;
  if (scan.after) {
    after = scan.after->first;
    after->resize(after->size() + pkIDLen + tail);
    util::StoreBE64(*after, after->size() - pkIDLen - tail, scan.after->second);
  }
  uint64_t visited = 0;
  for (const Bytes& e : entries) {
    if (after && (scan.descending ? cmp(e, *after) >= 0 : cmp(e, *after) <= 0)) continue;
    if (scan.target != 0 && visited >= scan.target) return RangeResult(false, Error());
    visited++;
    const size_t k = e.size() - pkIDLen - tail;
    if (Error verr = visit(ByteView(e).first(k), util::LoadBE64(e, k), ByteView(e).subspan(k + pkIDLen))) {
      return RangeResult(false, verr);
    }
  }
  return RangeResult(true, Error());
}

}  // namespace vorn::index
