#include "index/time_handler.h"

#include <algorithm>
#include <unordered_set>

#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/time_placement.h"
#include "index/key_search.h"
#include "common/bytes.h"
#include "common/small_vec.h"

namespace vorn::index {

using datapage::DataPage;
using timeindex::entryBegin;
using timeindex::entryDataPage;
using timeindex::errEntryNamesPageZero;
using timeindex::MinEntryLen;
using timeindex::StoredKeyOffset;

namespace {
// How many entries after the covering one an insert may move rows along to.
constexpr size_t kNeighbours = 8;
// From how many chain pages on the directory is searched by interpolation.
constexpr uint32_t kInterpolateDirectory = 16;

}  // namespace

// What a walk of the chain found for timestamp t.
// Its lists hold a few values in place, so a lookup or an insert takes nothing from the heap.
struct TimeIndexHandler::Located {
  util::SmallVec<uint32_t, 4> candidates;  // data pages that may hold rows of t
  util::SmallVec<EntryPos, 4> candPos;     // where their entries are
  uint32_t coverPage = 0;            // chain page of the last entry with begin <= t (0: none)
  uint32_t coverIdx = 0;
  uint32_t coverData = 0;  // the data page that entry names
  uint64_t coverBegin = 0;  // and its begin time
  uint32_t coverEntryLen = 0;
  uint32_t firstPage = 0;  // first chain page with entries, for when no entry covers t
  std::optional<uint64_t> nextBegin;  // the begin time of the entry after the cover
  util::SmallVec<EntryPos, kNeighbours> next;      // the few entries after the cover, nearest first
  util::SmallVec<uint32_t, kNeighbours> nextData;  // the data pages they name
  uint32_t prevData = 0;  // the data page of the entry before the cover (0: none seen)
  Error err;
};

TimeIndexHandler::Directory& TimeIndexHandler::directory(const HandleDb& h, uint32_t entryPage) const {
  Directory& d = dirs_[entryPage];
  if (d.built) return d;
  d.pages.clear();
  d.built = true;
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      d.pages.clear();  // the walk from the entry page reports the damage; built again later
      d.built = false;
      return d;
    }
    if (p.id == 0) break;
    if (p.id == entryPage && ChainOwner(std::span<const uint8_t>(p.view, page::PageSize)) == 0) {
      d.off = true;  // pages without owners cannot be told from another chain's
      return d;
    }
    if (p.count > 0) d.pages.push_back({entryBegin(p.EntryAt(0)), p.id});
  }
  return d;
}

void TimeIndexHandler::dirPageAdded(uint32_t entryPage, uint32_t after, uint32_t id, uint64_t first) const {
  auto it = dirs_.find(entryPage);
  if (it == dirs_.end() || !it->second.built) return;
  auto& pages = it->second.pages;
  auto at = std::find_if(pages.begin(), pages.end(), [after](const DirPage& d) { return d.id == after; });
  if (at == pages.end()) {
    it->second.built = false;
    return;
  }
  pages.insert(at + 1, DirPage{first, id});
}

void TimeIndexHandler::dirFirstChanged(uint32_t entryPage, uint32_t id, uint64_t first) const {
  auto it = dirs_.find(entryPage);
  if (it == dirs_.end()) return;
  for (DirPage& d : it->second.pages)
    if (d.id == id) d.first = first;
}

void TimeIndexHandler::dirPageRemoved(uint32_t entryPage, uint32_t id) const {
  auto it = dirs_.find(entryPage);
  if (it == dirs_.end()) return;
  auto& pages = it->second.pages;
  pages.erase(std::remove_if(pages.begin(), pages.end(), [id](const DirPage& d) { return d.id == id; }), pages.end());
}

uint32_t TimeIndexHandler::StartPage(const HandleDb& h, uint32_t entryPage, uint64_t t,
                                     std::optional<uint64_t>* nextFirst) const {
  for (int attempt = 0; attempt < 2; attempt++) {
    Directory& d = directory(h, entryPage);
    if (d.off) return entryPage;
    // The last page whose first entry is before t. First entries spread about evenly over
    // time, so for a long chain interpolation finds it in a probe or two, where halving
    // would mispredict a branch at every step; a short one is halved at once.
    const uint32_t n = static_cast<uint32_t>(d.pages.size());
    auto firstAt = [&d](uint32_t i) { return d.pages[i].first; };
    auto it = n < kInterpolateDirectory
                  ? std::partition_point(d.pages.begin(), d.pages.end(), [t](const DirPage& p) { return p.first < t; })
                  : d.pages.begin() + keysearch::LowerBound(n, t, firstAt(0), firstAt(n - 1), firstAt);
    if (nextFirst != nullptr) {
      nextFirst->reset();
      if (it != d.pages.end() && it != d.pages.begin()) *nextFirst = it->first;
    }
    if (it == d.pages.begin()) return entryPage;
    const uint32_t id = std::prev(it)->id;
    if (id == entryPage) return entryPage;
    // Still a page of this chain, with entries, the first before t? Then every entry on the
    // pages before it is too, and the walk may start there.
    auto [p, err] = viewChainPage(h, id, MinEntryLen);
    if (!err && p.count > 0 && ChainOwner(std::span<const uint8_t>(p.view, page::PageSize)) == entryPage &&
        page::ConstIndexHead(std::span<const uint8_t>(p.view, page::PageSize)).IndexType() == IndexTypeTime &&
        entryBegin(p.EntryAt(0)) < t) {
      return id;
    }
    d.built = false;
  }
  if (nextFirst != nullptr) nextFirst->reset();
  return entryPage;
}

// Walks the chain in place from the start page until the first page holding an entry
// later than t. Entries are in order across the chain, so no later page can hold an entry
// at or before t. The candidate pages are gathered only when wanted (lookups and deletes;
// an insert needs the cover and its neighbours).
TimeIndexHandler::Located TimeIndexHandler::locate(const HandleDb& h, uint32_t entryPage, uint64_t t,
                                                   bool wantCandidates) const {
  Located out;
  std::optional<uint64_t> startNextFirst;
  const uint32_t start = StartPage(h, entryPage, t, &startNextFirst);
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  walk.StartAt(start);
  uint32_t lastLess = 0;
  EntryPos lastLessPos;
  struct PageAt {
    uint32_t data;
    EntryPos pos;
  };
  util::SmallVec<PageAt, 4> equal;
  uint32_t prevLastData = 0;  // the last entry's page of the page visited before
  int missed = 0;             // pages after the start the directory should have named
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      out.err = err;
      return out;
    }
    if (p.id == 0 || p.count == 0) {
      if (p.id == 0) break;
      continue;
    }
    const ChainPage& page = p;  // a lambda may not capture a structured binding (clang 14)
    auto beginAt = [&page](uint32_t i) { return entryBegin(page.EntryAt(i)); };
    if (p.id != start && beginAt(0) < t) missed++;
    // The entries after the cover, up to a few; a lookup or a delete needs only the first
    // one's begin (its bound), an insert the few it may move rows along to.
    auto takeNext = [&](uint32_t from) {
      if (!out.nextBegin && from < page.count) out.nextBegin = beginAt(from);
      if (wantCandidates) return;
      for (uint32_t i = from; i < page.count && out.next.size() < kNeighbours; i++) {
        out.next.push_back({page.id, i});
        out.nextData.push_back(entryDataPage(page.EntryAt(i)));
      }
    };
    if (out.coverPage != 0 && !out.nextBegin && beginAt(0) > t) takeNext(0);
    // The entries before t and those at t. Begin times spread about evenly: interpolation
    // between the page's first entry and the next directory page's first (a bound on this
    // page's entries, so the last entry need not be read) finds t in a probe or two.
    const uint64_t pageHi = p.id == start && startNextFirst ? *startNextFirst : beginAt(p.count - 1);
    const uint32_t lb = keysearch::LowerBound(p.count, t, beginAt(0), pageHi, beginAt);
    const uint32_t ub = keysearch::UpperBoundFrom(p.count, lb, t, beginAt);
    if (wantCandidates) {
      if (lb > 0) {
        lastLess = entryDataPage(p.EntryAt(lb - 1));
        lastLessPos = {p.id, lb - 1};
        equal.clear();  // equal entries always follow every lesser one
      }
      for (uint32_t i = lb; i < ub; i++) equal.push_back(PageAt{entryDataPage(p.EntryAt(i)), EntryPos{p.id, i}});
    }
    if (ub > 0) {
      out.coverPage = p.id;
      out.coverIdx = ub - 1;
      out.coverData = entryDataPage(p.EntryAt(ub - 1));
      out.coverBegin = beginAt(ub - 1);
      out.coverEntryLen = p.entryLen;
      out.prevData = ub >= 2 ? entryDataPage(p.EntryAt(ub - 2)) : prevLastData;
      out.next.clear();
      out.nextData.clear();
      out.nextBegin.reset();
      takeNext(ub);
    } else if (out.firstPage == 0 && out.coverPage == 0) {
      out.firstPage = p.id;
    }
    prevLastData = entryDataPage(p.EntryAt(p.count - 1));
    if (ub < p.count) break;
  }
  if (missed > 1) {
    auto it = dirs_.find(entryPage);
    if (it != dirs_.end()) it->second.built = false;
  }
  // Page 0 is never a data page: an entry naming it is damage, not a page to skip or to
  // replace by a new one.
  if (!wantCandidates) {
    if (out.coverPage != 0 && out.coverData == 0) out.err = errEntryNamesPageZero(out.coverPage);
    for (size_t k = 0; k < out.nextData.size() && !out.err; k++) {
      if (out.nextData[k] == 0) out.err = errEntryNamesPageZero(out.next[k].chainPage);
    }
    return out;
  }
  // A row of t that opened a page is on a page whose entry begins at t: those first.
  if (lastLessPos.chainPage != 0) equal.push_back(PageAt{lastLess, lastLessPos});
  for (const auto& [id, pos] : equal) {
    if (id == 0) {
      out.err = errEntryNamesPageZero(pos.chainPage);
      return out;
    }
    if (std::find(out.candidates.begin(), out.candidates.end(), id) == out.candidates.end()) {
      out.candidates.push_back(id);
      out.candPos.push_back(pos);
    }
  }
  // The caller opens the first candidate next: its header and the slot a search will land
  // on (visitRowPages) start on their way to the caches while it gets there.
  if (!out.candidates.empty() && h.ExpectView) {
    const bool cover = out.candidates.size() == 1 && out.candidates[0] == out.coverData;
    h.ExpectView(out.candidates[0], cover ? slotGuess(t, out.coverBegin, out.nextBegin) : 0, slotReadLen());
  }
  return out;
}

namespace {

Bytes keyPart(ByteView key, uint32_t len) {
  Bytes k(len, 0);
  std::copy_n(key.begin(), std::min<size_t>(len, key.size()), k.begin());
  return k;
}

}  // namespace

std::pair<std::vector<uint32_t>, Error> TimeIndexHandler::CandidatePages(const HandleDb& h, uint32_t entryPage,
                                                                         ByteView key) const {
  if (key.size() < 8) return {{}, Error()};
  Located loc = locate(h, entryPage, util::LoadBE64(key, 0), true);
  return {std::vector<uint32_t>(loc.candidates.begin(), loc.candidates.end()), loc.err};
}

std::pair<Bytes, Error> TimeIndexHandler::FindAt(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                 uint64_t pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  auto [pages, err] = CandidatePages(h, entryPage, indexKey);
  if (err) return {Bytes(), err};
  const Bytes pk = util::EncodeBE64(pkID);
  for (uint32_t id : pages) {
    auto [dp, lerr] = datapage::DataPage::Load(h, id);
    if (lerr) return {Bytes(), lerr};
    auto [row, found] = dp->FindRow(datapage::DataPage::RowKey::ByPK(pk));
    if (found) return {std::move(row), Error()};
  }
  return {Bytes(), ErrNotFound};
}

Error TimeIndexHandler::setEntryKey(const HandleDb& h, uint32_t entryPage, EntryPos pos, ByteView key) const {
  auto [cp, err] = readChainPage(h, pos.chainPage, MinEntryLen);
  if (err) return err;
  if (pos.idx >= cp.count) return Error::Corrupt(cp.id, "index entry position past the page");
  Bytes k = keyPart(key, cp.entryLen - 4);
  std::copy(k.begin(), k.end(), cp.Entry(pos.idx).begin());
  if (Error serr = cp.Save(h)) return serr;
  if (pos.idx == 0) dirFirstChanged(entryPage, cp.id, entryBegin(cp.EntryAt(0)));
  return Error();
}

Error TimeIndexHandler::ReleaseDataPage(const HandleDb& h, uint32_t entryPage, EntryPos pos,
                                        uint32_t dataPage) const {
  return ReleaseDataPages(h, entryPage, pos, std::span<const uint32_t>(&dataPage, 1));
}

Error TimeIndexHandler::ReleaseDataPages(const HandleDb& h, uint32_t entryPage, EntryPos pos,
                                         std::span<const uint32_t> dataPages) const {
  auto [cp, err] = readChainPage(h, pos.chainPage, MinEntryLen);
  if (err) return err;
  if (dataPages.empty() || pos.idx >= cp.count || dataPages.size() > cp.count - pos.idx) {
    return Error::Corrupt(cp.id, "index entry does not name the data page it was read for");
  }
  for (size_t k = 0; k < dataPages.size(); k++) {
    if (entryDataPage(cp.EntryAt(pos.idx + static_cast<uint32_t>(k))) != dataPages[k]) {
      return Error::Corrupt(cp.id, "index entry does not name the data page it was read for");
    }
  }
  if (Error rerr = removeEntriesAt(h, cp, pos.idx, static_cast<uint32_t>(dataPages.size()))) return rerr;
  if (cp.count > 0 && pos.idx == 0) dirFirstChanged(entryPage, cp.id, entryBegin(cp.EntryAt(0)));
  if (cp.count == 0 && cp.id != entryPage) {
    // The emptied chain page leaves the chain: its predecessor links past it.
    ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
    uint32_t before = 0;
    for (;;) {
      auto [p, werr] = walk.Next();
      if (werr) return werr;
      if (p.id == 0) return Error::Corrupt(cp.id, "chain page not reachable from its entry page");
      if (p.next == cp.id) {
        before = p.id;
        break;
      }
    }
    auto [prev, perr] = readChainPage(h, before, MinEntryLen);
    if (perr) return perr;
    prev.next = cp.next;
    if (Error serr = prev.Save(h)) return serr;
    h.FreePage(cp.id);
    dirPageRemoved(entryPage, cp.id);
  }
  for (uint32_t id : dataPages) h.FreePage(id);
  return Error();
}

std::pair<uint32_t, Error> TimeIndexHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                    uint64_t pkID, ByteView rowData) const {
  if (indexKey.size() < 8) return {0, timeindex::errShortTimeKey};
  if (indexKey.size() + 4 > ChainEntryRoom) return {0, datapage::errRowTooLarge};
  // Refused before anything is allocated or written.
  if (8 + rowData.size() > datapage::MaxStoredRow) return {0, datapage::errRowTooLarge};
  util::ScratchBytes<256> rowBuf(8 + rowData.size());
  std::span<uint8_t> row = rowBuf.Span();
  util::StoreBE64(row, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), row.begin() + 8);
  const uint64_t t = util::LoadBE64(indexKey, 0);

  Located loc;
  if (entryPage != 0) {
    loc = locate(h, entryPage, t, false);
    if (loc.err) return {0, loc.err};
  }
  if (loc.coverPage == 0 && loc.firstPage == 0) {
    // An empty chain: the opening row gets a data page and an entry of its own, with its
    // real primary key id.
    auto [dataID, err] = timeindex::createDataPageWithID(h, pkID, rowData);
    if (err) return {0, err};
    Bytes entry = keyPart(indexKey, static_cast<uint32_t>(indexKey.size()) + 4);
    util::StoreBE32(entry, indexKey.size(), dataID);
    dirs_.erase(entryPage);
    uint32_t last = 0;
    if (entryPage != 0) {
      // A chain whose entries were all removed keeps its entry page: the entry goes there
      // when it has the same entry length.
      auto [first, ferr] = readChainPage(h, entryPage, MinEntryLen);
      if (ferr) return {0, ferr};
      if (first.count == 0 && first.entryLen == entry.size()) {
        if (Error ierr = insertEntryAt(h, first, 0, entry)) return {0, ierr};
        return {entryPage, Error()};
      }
      // Pages without entries only: link after the last one.
      ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
      for (;;) {
        auto [p, e] = walk.Next();
        if (e) return {0, e};
        if (p.id == 0) break;
      }
      last = walk.Last();
    }
    auto [id, werr] = writeToNewIndexPage(h, entryPage, entry, last, IndexTypeTime);
    if (werr) return {0, werr};
    return {entryPage, Error()};
  }
  if (loc.coverPage == 0) {
    // Below every entry: the first entry's begin time comes down to t, so its page's
    // range still holds every row placed there.
    auto [first, err] = readChainPage(h, loc.firstPage, MinEntryLen);
    if (err) return {0, err};
    loc.coverPage = first.id;
    loc.coverIdx = 0;
    loc.coverData = entryDataPage(first.EntryAt(0));
    loc.coverEntryLen = first.entryLen;
    loc.next.clear();
    loc.nextData.clear();
    for (uint32_t i = 1; i < first.count && loc.next.size() < kNeighbours; i++) {
      loc.next.push_back({first.id, i});
      loc.nextData.push_back(entryDataPage(first.EntryAt(i)));
    }
    loc.prevData = 0;
    if (loc.coverData == 0) return {0, errEntryNamesPageZero(first.id)};
    for (uint32_t id : loc.nextData)
      if (id == 0) return {0, errEntryNamesPageZero(first.id)};
    if (Error kerr = setEntryKey(h, entryPage, {first.id, 0}, indexKey)) return {0, kerr};
  }
  // The key part of a new entry: the key itself when it has the chain's key length.
  const uint32_t keyLen = loc.coverEntryLen - 4;
  Bytes padded;
  ByteView entryKey = indexKey;
  if (indexKey.size() != keyLen) entryKey = padded = keyPart(indexKey, keyLen);
  timeindex::Placement pl =
      timeindex::placeRow(h, loc.coverData, t, entryKey, row, {loc.prevData, loc.nextData});
  if (pl.err) return {0, pl.err};
  for (const auto& [k, key] : pl.nextKeys) {
    if (k >= loc.next.size()) return {0, Error::Corrupt(loc.coverPage, "time index entry moved past the chain")};
    if (Error err = setEntryKey(h, entryPage, loc.next[k], key)) return {0, err};
  }
  if (pl.coverKeyChanged) {
    if (Error err = setEntryKey(h, entryPage, {loc.coverPage, loc.coverIdx}, pl.coverKey)) return {0, err};
  }
  // The new pages' entries go right after the covering one, the last first, so that each
  // goes in before the ones placed after it.
  for (size_t i = pl.newPages.size(); i-- > 0;) {
    auto [cp, err] = readChainPage(h, loc.coverPage, MinEntryLen);
    if (err) return {0, err};
    Bytes entry = keyPart(pl.newPages[i].second, cp.entryLen);
    util::StoreBE32(entry, cp.entryLen - 4, pl.newPages[i].first);
    uint32_t spliced = 0;
    if (Error ierr = insertEntryAt(h, cp, loc.coverIdx + 1, entry, &spliced)) return {0, ierr};
    if (spliced != 0) {
      auto [q, qerr] = viewChainPage(h, spliced, MinEntryLen);
      if (qerr) return {0, qerr};
      dirPageAdded(entryPage, cp.id, spliced, entryBegin(q.EntryAt(0)));
    }
  }
  return {entryPage, Error()};
}

namespace {

// The row an operation with this filter wants: the row of the id, or one with the timestamp.
DataPage::RowKey wanted(ByteView indexKey, const Bytes& pk, PKFilter pkID) {
  return pkID ? DataPage::RowKey::ByPK(pk) : DataPage::RowKey::ByField(indexKey, StoredKeyOffset);
}

}  // namespace

uint32_t TimeIndexHandler::slotGuess(uint64_t t, uint64_t low, std::optional<uint64_t> high) const {
  if (!high || *high <= low || t < low || seenSlots_ == 0) return 0;
  const double frac = std::min(1.0, static_cast<double>(t - low) / static_cast<double>(*high - low));
  return datapage::HdrSize + static_cast<uint32_t>(frac * (seenSlots_ - 1)) * seenStride_;
}

// The guessed slot whole (the row a hit copies) and its neighbour's key (the search's
// second probe).
uint32_t TimeIndexHandler::slotReadLen() const { return seenStride_ + 4 + StoredKeyOffset + 8; }

// Visits the data pages that may hold rows of indexKey, then (when everyPage) the chain's
// other data pages, each once and opened in place, until visit(page, entry position)
// reports the row found. A chain or page that cannot be read ends the walk with its error.
template <typename Visit>
std::pair<bool, Error> TimeIndexHandler::visitRowPages(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                       bool everyPage, Visit&& visit) const {
  // Opens one page and visits it: {true, ...} ends the walk (found, or an error to report).
  // high: a bound on the page's timestamps the chain gives (the next entry's begin), or none.
  // With it, the slot the search will land on is guessed from the shape of the last page
  // searched, and fetched while the page's header is read.
  auto step = [&](uint32_t id, EntryPos pos, std::optional<uint64_t> high, uint64_t low) -> std::pair<bool, Error> {
    const uint64_t t = high ? util::LoadBE64(indexKey, 0) : 0;  // a bound comes with a full key
    auto [p, lerr] = DataPage::Open(h, id, slotGuess(t, low, high), slotReadLen());
    if (lerr) return {true, lerr};
    if (p->Count() > 0 && (p->DataEnd() - datapage::HdrSize) % p->Count() == 0) {
      seenSlots_ = p->Count();
      seenStride_ = (p->DataEnd() - datapage::HdrSize) / p->Count();
    }
    return visit(*p, pos, high);
  };
  // The likely pages first (few, so repeats were dropped without a set).
  util::SmallVec<uint32_t, 4> pages;
  if (indexKey.size() >= 8) {
    Located loc = locate(h, entryPage, util::LoadBE64(indexKey, 0), true);
    if (loc.err) return {false, loc.err};
    pages = loc.candidates;
    // A single candidate is the covering entry's page: its rows are at most the next
    // entry's begin (the ordering rule).
    std::optional<uint64_t> high;
    if (pages.size() == 1 && pages[0] == loc.coverData) high = loc.nextBegin;
    for (size_t i = 0; i < pages.size(); i++) {
      auto [done, serr] = step(pages[i], loc.candPos[i], high, loc.coverBegin);
      if (serr) return {false, serr};
      if (done) return {true, Error()};
    }
  }
  if (!everyPage) return {false, Error()};
  // Then every other page of the chain, each once.
  std::unordered_set<uint32_t> tried(pages.begin(), pages.end());
  std::vector<std::pair<uint32_t, EntryPos>> all;
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {false, err};
    if (p.id == 0) break;
    for (uint32_t i = 0; i < p.count; i++) {
      const uint32_t id = entryDataPage(p.EntryAt(i));
      if (id == 0) return {false, errEntryNamesPageZero(p.id)};
      all.push_back({id, EntryPos{p.id, i}});
    }
  }
  for (const auto& [id, pos] : all) {
    if (!tried.insert(id).second) continue;
    auto [done, serr] = step(id, pos, std::nullopt, 0);
    if (serr) return {false, serr};
    if (done) return {true, Error()};
  }
  return {false, Error()};
}

Error TimeIndexHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                               uint64_t pkID) const {
  const Bytes pk = util::EncodeBE64(pkID);
  Bytes newRow = timeindex::storedRow(pkID, rowData);
  // The row of pkID when it has this timestamp, else the first row that has it.
  for (std::optional<ByteView> want : {std::optional<ByteView>(pk), std::optional<ByteView>()}) {
    Error result;
    std::optional<std::pair<uint32_t, EntryPos>> emptied;
    bool moved = false;
    auto [done, err] = visitRowPages(h, entryPage, oldKey, false, [&](DataPage& p, EntryPos pos, std::optional<uint64_t> high) -> std::pair<bool, Error> {
      DataPage::Slot slot = p.FindSlot({want, oldKey, StoredKeyOffset}, high);
      if (slot.offset == 0) return {false, Error()};
      ByteView old = slot.row;  // the row matched oldKey, so it holds a whole timestamp
      bool sameTime = newRow.size() >= StoredKeyOffset + 8 &&
                      std::equal(old.begin() + StoredKeyOffset, old.begin() + StoredKeyOffset + 8,
                                 newRow.begin() + StoredKeyOffset);
      // In place when the row keeps its timestamp and fits its slot; a row longer than its
      // slot (an older row written under a narrower schema version) is placed again, as a
      // row whose timestamp changes is.
      if (sameTime && newRow.size() <= old.size()) {
        result = p.UpdateSlot(slot.offset, newRow);
        return {true, Error()};
      }
      if (newRow.size() > datapage::MaxStoredRow) {
        result = datapage::errRowTooLarge;
        return {true, Error()};
      }
      // The timestamp changes: the row moves to the place of its new timestamp.
      if ((result = p.DeleteSlot(slot.offset))) return {true, Error()};
      if (p.AllDeleted()) emptied = {p.PageID(), pos};
      moved = true;
      return {true, Error()};
    });
    if (err) return err;
    if (!done) continue;
    if (result || !moved) return result;
    if (emptied) {
      if (Error rerr = ReleaseDataPage(h, entryPage, emptied->second, emptied->first)) return rerr;
    }
    // Placed under the new row's key, as wide as the old one (a chain keeps one entry
    // length, and an entry keeps the whole key of the row that opens its page).
    const size_t width = std::min<size_t>(oldKey.size(), newRow.size() - std::min<size_t>(newRow.size(), StoredKeyOffset));
    const Bytes newKey = width >= 8 ? Bytes(newRow.begin() + StoredKeyOffset, newRow.begin() + StoredKeyOffset + width)
                                    : Bytes(oldKey.begin(), oldKey.end());
    return Insert(h, entryPage, newKey, pkID, rowData).second;
  }
  return ErrNotFound;
}

std::pair<Bytes, Error> TimeIndexHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               PKFilter pkID) const {
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes();
  const DataPage::RowKey want = wanted(indexKey, pk, pkID);
  Bytes row;
  auto [found, err] = visitRowPages(h, entryPage, indexKey, pkID.has_value(), [&](DataPage& p, EntryPos, std::optional<uint64_t> high) {
    DataPage::Slot slot = p.FindSlot(want, high);
    if (slot.offset == 0) return std::pair<bool, Error>{false, Error()};
    row.assign(slot.row.begin(), slot.row.end());
    return std::pair<bool, Error>{true, Error()};
  });
  if (err) return {Bytes(), err};
  if (!found) return {Bytes(), ErrNotFound};
  return {std::move(row), Error()};
}

Error TimeIndexHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes();
  const DataPage::RowKey want = wanted(indexKey, pk, pkID);
  // The page is open in place: the mark is written at once. A page left without live rows
  // is released with its entry.
  std::optional<std::pair<uint32_t, EntryPos>> emptied;
  auto [done, err] = visitRowPages(h, entryPage, indexKey, pkID.has_value(), [&](DataPage& p, EntryPos pos, std::optional<uint64_t> high) {
    Error delErr = p.DeleteRow(want, high);
    if (delErr == ErrNotFound) return std::pair<bool, Error>{false, Error()};
    if (!delErr && p.AllDeleted()) emptied = {p.PageID(), pos};
    return std::pair<bool, Error>{true, delErr};
  });
  if (err) return err;
  if (!done) return ErrNotFound;
  if (emptied) return ReleaseDataPage(h, entryPage, emptied->second, emptied->first);
  return Error();
}

TimeChainReport CheckTimeChain(const HandleDb& h, uint32_t entryPage) {
  TimeChainReport r;
  if (entryPage == 0) return r;
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // begin, data page
  ChainWalk walk(h, entryPage, MinEntryLen, false, IndexTypeTime);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      r.err = err;
      return r;
    }
    if (p.id == 0) break;
    r.chainPages++;
    for (uint32_t i = 0; i < p.count; i++) {
      const uint64_t b = entryBegin(p.EntryAt(i));
      if (!entries.empty() && b < entries.back().first) {
        r.err = Error::Corrupt(p.id, "time index entries out of order");
        return r;
      }
      entries.push_back({b, entryDataPage(p.EntryAt(i))});
    }
  }
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < entries.size(); i++) {
    const uint32_t id = entries[i].second;
    if (id == 0 || !seen.insert(id).second) {
      r.err = Error::Corrupt(id, "data page named by two time index entries");
      return r;
    }
    auto [dp, err] = DataPage::Load(h, id);
    if (err) {
      r.err = err;
      return r;
    }
    r.dataPages++;
    const uint64_t lo = entries[i].first;
    const bool last = i + 1 == entries.size();
    const uint64_t hi = last ? 0 : entries[i + 1].first;
    uint64_t live = 0;
    dp->ForEachRow([&](ByteView row) {
      live++;
      const uint64_t ts = row.size() >= StoredKeyOffset + 8 ? util::LoadBE64(row, StoredKeyOffset) : 0;
      if (ts < lo || (!last && ts > hi)) r.err = Error::Corrupt(id, "row outside its time index entry's range");
      return !r.err;
    });
    if (r.err) return r;
    r.rows += live;
    if (live == 0) r.emptyDataPages++;
  }
  return r;
}

namespace {

// The live rows of a data page released whole, counted in place a slot at a time, and the
// largest row id among them raised into maxPK; a slot running past the data end, or a live
// row too short for its timestamp (which a read of the page reports), is damage.
std::pair<uint64_t, Error> countReleased(const DataPage& dp, uint64_t& maxPK) {
  const ByteView img = dp.Image();
  const uint32_t end = dp.DataEnd();
  uint64_t live = 0;
  uint32_t off = datapage::HdrSize;
  for (uint32_t i = 0; i < dp.Count(); i++) {
    if (end < 4 || off > end - 4) return {live, Error::Corrupt(dp.PageID(), "data page slot past its data end")};
    const uint32_t word = util::LoadLE32(img, off);
    const uint32_t len = word & ~datapage::DeletedFlag;
    if (len > end - off - 4) return {live, Error::Corrupt(dp.PageID(), "data page slot past its data end")};
    if ((word & datapage::DeletedFlag) == 0) {
      if (len < StoredKeyOffset + 8) return {live, Error::Corrupt(dp.PageID(), "stored row shorter than its key")};
      live++;
      maxPK = std::max(maxPK, util::LoadBE64(img, off + 4));
    }
    off += 4 + len;
  }
  return {live, Error()};
}

}  // namespace

std::pair<TimeIndexHandler::RangeDeleted, Error> TimeIndexHandler::DeleteRange(
    const HandleDb& h, uint32_t entryPage, uint64_t from, uint64_t to,
    const std::function<Error(ByteView storedRow)>& onRow) const {
  RangeDeleted out;
  if (entryPage == 0 || from >= to) return {out, Error()};
  // The entries whose pages may hold rows of [from, to): from the last one beginning
  // before from (the first entry when none does) to the last one beginning before to.
  struct Item {
    uint32_t data;
    EntryPos pos;
    uint64_t begin;
    uint64_t end;  // the next entry's begin (rows of the page are at most this); 0: none
    bool hasEnd;
  };
  std::vector<Item> items;
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  walk.StartAt(StartPage(h, entryPage, from));
  bool done = false;
  while (!done) {
    auto [p, err] = walk.Next();
    if (err) return {out, err};
    if (p.id == 0) break;
    for (uint32_t i = 0; i < p.count; i++) {
      const uint64_t b = entryBegin(p.EntryAt(i));
      if (!items.empty() && !items.back().hasEnd) {
        items.back().end = b;
        items.back().hasEnd = true;
      }
      if (b >= to) {
        done = true;
        break;
      }
      // An earlier entry that begins before from cannot hold rows of the range when this
      // one does too.
      if (b < from && !items.empty() && items.back().begin < from) items.pop_back();
      items.push_back({entryDataPage(p.EntryAt(i)), EntryPos{p.id, i}, b, 0, false});
    }
  }
  // Pages released whole leave their chain page in runs: adjacent entries of one chain
  // page, gathered from the highest position down, removed with one save.
  EntryPos runPos{0, 0};
  std::vector<uint32_t> run;  // data pages of the entries from runPos on, highest position first
  auto flush = [&]() -> Error {
    if (run.empty()) return Error();
    std::reverse(run.begin(), run.end());
    Error err = ReleaseDataPages(h, entryPage, runPos, run);
    run.clear();
    return err;
  };
  // Last first, so that removing an entry leaves the positions of the earlier ones.
  for (size_t n = items.size(); n-- > 0;) {
    const Item& it = items[n];
    const bool whole = it.begin >= from && it.hasEnd && it.end < to;
    // A page that goes whole is only counted, in place, when nobody needs its rows.
    if (whole && !onRow) {
      {
        // In place: valid only until the next page call, so dropped before it.
        auto [src, lerr] = DataPage::Open(h, it.data);
        if (lerr) return {out, lerr};
        auto [live, cerr] = countReleased(*src, out.maxPK);
        if (cerr) return {out, cerr};
        out.rows += live;
      }
      if (!run.empty() && (runPos.chainPage != it.pos.chainPage || runPos.idx != it.pos.idx + 1)) {
        if (Error err = flush()) return {out, err};
      }
      runPos = it.pos;
      run.push_back(it.data);
      continue;
    }
    auto [src, lerr] = DataPage::Load(h, it.data);
    if (lerr) return {out, lerr};
    std::vector<ByteView> keep;
    uint64_t gone = 0;
    Error cbErr;
    src->ForEachRow([&](ByteView row) {
      // A row too short for its timestamp has no place in the range or out of it.
      if (row.size() < StoredKeyOffset + 8) {
        cbErr = Error::Corrupt(it.data, "stored row shorter than its key");
        return false;
      }
      const uint64_t ts = util::LoadBE64(row, StoredKeyOffset);
      if (!whole && (ts < from || ts >= to)) {
        keep.push_back(row);
        return true;
      }
      gone++;
      out.maxPK = std::max(out.maxPK, util::LoadBE64(row, 0));
      if (onRow) cbErr = onRow(row);
      return !cbErr;
    });
    if (cbErr) return {out, cbErr};
    out.rows += gone;
    if (keep.empty()) {
      src.reset();  // an in-place page is valid only until the next page call
      if (!run.empty() && (runPos.chainPage != it.pos.chainPage || runPos.idx != it.pos.idx + 1)) {
        if (Error err = flush()) return {out, err};
      }
      runPos = it.pos;
      run.push_back(it.data);
      continue;
    }
    if (gone == 0) continue;
    auto [p, perr] = DataPage::Load(h, it.data);
    if (perr) return {out, perr};
    if (Error err = p->Clear()) return {out, err};
    for (ByteView row : keep)
      if (Error err = p->AppendRow(row)) return {out, err};
    if (Error err = p->Save()) return {out, err};
  }
  if (Error err = flush()) return {out, err};
  return {out, Error()};
}

// ---- First and last rows ----

namespace {

// The entries of a chain page are copied a few at a time: the page is seen in place, and
// the view ends with the next data page read.
constexpr uint32_t kEdgeWindow = 16;

struct EdgeEntry {
  uint64_t begin;
  uint32_t data;
};

void copyEntries(const ChainPage& p, uint32_t lo, uint32_t hi, std::vector<EdgeEntry>& out) {
  out.clear();
  for (uint32_t i = lo; i < hi; i++) out.push_back({entryBegin(p.EntryAt(i)), entryDataPage(p.EntryAt(i))});
}

}  // namespace

// The best row seen so far, copied out of its page.
struct TimeIndexHandler::EdgeBest {
  std::optional<KeyID> key;
  Bytes row;
  // Looks at the live rows of data page id (in place) for a better one.
  Error Visit(const HandleDb& h, uint32_t chainPage, uint32_t id, bool last, uint32_t keyWidth) {
    if (id == 0) return Error::Corrupt(chainPage, "time index entry names page 0");
    auto [dp, err] = DataPage::Open(h, id);
    if (err) return err;
    ByteView found;
    bool shortRow = false;
    auto consider = [&](ByteView stored) {
      auto k = StoredRowKey(stored, keyWidth);
      if (!k) {
        shortRow = true;
        return;
      }
      const KeyID kid{*k, util::LoadBE64(stored, 0)};
      if (!key || (last ? *key < kid : kid < *key)) {
        key = kid;
        found = stored;
      }
    };
    // A page in key order offers its end rows alone (those of its first or last key); any
    // other is walked whole.
    if (!dp->VisitFieldEdge(last, std::min<uint32_t>(keyWidth, 8), consider)) {
      dp->ForEachRow([&](ByteView stored) {
        consider(stored);
        return !shortRow;
      });
    }
    if (shortRow) return Error::Corrupt(id, "stored row shorter than its key");
    if (!found.empty()) row.assign(found.begin(), found.end());
    return Error();
  }
};

// The last row: from the directory's last chain page (which must be this chain's, with
// entries and no page after it) entries are taken last first; the rows of the pages before
// entry i are at most its begin time, so the walk ends once the best row is later than
// that. Each page before is the directory's previous one, checked to link to the page
// after it. Stale: a check failed; Unusable: the chain has no directory.
std::pair<TimeIndexHandler::EdgeWalk, Error> TimeIndexHandler::lastEdge(const HandleDb& h, uint32_t entryPage,
                                                                       uint32_t keyWidth, EdgeBest& best) const {
  const Directory& d = directory(h, entryPage);
  if (d.off || !d.built) return {EdgeWalk::Unusable, Error()};
  // A page of this chain, with entries when wanted, linking to next.
  auto check = [&](const ChainPage& p, uint32_t next, bool withEntries) {
    const std::span<const uint8_t> img(p.view, page::PageSize);
    return ChainOwner(img) == entryPage && page::ConstIndexHead(img).IndexType() == IndexTypeTime &&
           (p.count > 0) == withEntries && p.next == next;
  };
  // The pages before `first`, which the directory does not name, must be the entry page
  // alone, without entries.
  auto nothingBefore = [&](uint32_t first) {
    if (first == entryPage) return true;
    auto [p, err] = viewChainPage(h, entryPage, MinEntryLen);
    return !err && check(p, first, false);
  };
  if (d.pages.empty()) return {nothingBefore(0) ? EdgeWalk::Done : EdgeWalk::Stale, Error()};
  std::vector<EdgeEntry> win;
  uint32_t next = 0;
  for (size_t k = d.pages.size(); k-- > 0;) {
    const uint32_t id = d.pages[k].id;
    uint32_t count = 0;
    for (uint32_t hi = UINT32_MAX; hi > 0;) {
      auto [p, err] = viewChainPage(h, id, MinEntryLen);
      if (err || !check(p, next, true) || (hi != UINT32_MAX && p.count != count)) return {EdgeWalk::Stale, Error()};
      if (hi == UINT32_MAX) hi = count = p.count;
      const uint32_t lo = hi > kEdgeWindow ? hi - kEdgeWindow : 0;
      copyEntries(p, lo, hi, win);
      for (size_t j = win.size(); j-- > 0;) {
        if (Error err = best.Visit(h, id, win[j].data, true, keyWidth)) return {EdgeWalk::Done, err};
        if (best.key && best.key->key > win[j].begin) return {EdgeWalk::Done, Error()};
      }
      hi = lo;
    }
    next = id;
  }
  return {nothingBefore(next) ? EdgeWalk::Done : EdgeWalk::Stale, Error()};
}

RangeResult TimeIndexHandler::VisitEdge(const HandleDb& h, uint32_t entryPage, bool last, uint32_t keyWidth,
                                        const RowVisitor& visit) const {
  if (entryPage == 0) return {true, Error()};
  EdgeBest best;
  if (last) {
    EdgeWalk w = EdgeWalk::Stale;
    for (int attempt = 0; attempt < 2 && w == EdgeWalk::Stale; attempt++) {
      if (attempt > 0) {
        dirs_[entryPage].built = false;
        best = EdgeBest();
      }
      auto [walked, err] = lastEdge(h, entryPage, keyWidth, best);
      if (err) return {false, err};
      w = walked;
    }
    if (w != EdgeWalk::Done) return {false, Error()};
  } else {
    // The first row: entries first to last along the links; the rows of entry i's page and
    // of every later one are at least its begin time, so the walk ends at the first entry
    // beginning after the best row.
    ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
    std::vector<EdgeEntry> win;
    for (bool more = true; more;) {
      auto [p, err] = walk.Next();
      if (err) return {false, err};
      if (p.id == 0) break;
      const uint32_t id = p.id, count = p.count;
      for (uint32_t lo = 0; lo < count && more; lo += kEdgeWindow) {
        if (lo == 0) {
          copyEntries(p, 0, std::min(count, kEdgeWindow), win);
        } else {
          auto [q, qerr] = viewChainPage(h, id, MinEntryLen);
          if (qerr) return {false, qerr};
          if (q.count != count) return {false, Error::Corrupt(id, "index chain page changed under a read")};
          copyEntries(q, lo, std::min(count, lo + kEdgeWindow), win);
        }
        for (const EdgeEntry& e : win) {
          if (best.key && best.key->key < e.begin) {
            more = false;
            break;
          }
          if (Error verr = best.Visit(h, id, e.data, false, keyWidth)) return {false, verr};
        }
      }
    }
  }
  if (!best.key) return {true, Error()};
  if (Error verr = visit(*best.key, best.row)) return {false, verr};
  return {true, Error()};
}

// ---- Batches ----

Error TimeIndexHandler::InsertBatch(const HandleDb& h, uint32_t& entryPage, std::span<const BatchItem> items) const {
  Bytes row;
  for (size_t i = 0; i < items.size();) {
    const BatchItem& first = items[i];
    Located loc;
    if (entryPage != 0 && first.key.size() >= 8 && first.key.size() + 4 <= ChainEntryRoom) {
      loc = locate(h, entryPage, util::LoadBE64(first.key, 0), false);
      if (loc.err) return loc.err;
    }
    size_t j = i;
    if (loc.coverPage != 0) {
      // The rows the covering entry's page takes as Insert would put them there: each has
      // this entry as its cover (at or after its begin time, before the next entry's) and
      // fits. Worked on a copy of the page, saved once.
      auto [p, err] = DataPage::Load(h, loc.coverData);
      if (err) return err;
      const uint64_t begin = loc.coverBegin;
      for (; j < items.size(); j++) {
        const BatchItem& it = items[j];
        if (it.key.size() < 8 || it.key.size() + 4 > ChainEntryRoom) break;
        const uint64_t t = util::LoadBE64(it.key, 0);
        if (t < begin || (loc.nextBegin && t >= *loc.nextBegin)) break;
        const size_t stored = 8 + it.rowData.size();
        if (stored > datapage::MaxStoredRow || p->IsFull(static_cast<uint32_t>(stored))) break;
        row.resize(stored);
        util::StoreBE64(row, 0, it.pkID);
        std::copy(it.rowData.begin(), it.rowData.end(), row.begin() + 8);
        if (Error aerr = p->AppendRow(row)) return aerr;
      }
      if (j > i) {
        if (Error serr = p->Save()) return serr;
      }
    }
    if (j == i) {
      // Not taken as it comes (a new page, a late row, the first row of the chain): the
      // row's own insert.
      if (Error ierr = Insert(h, entryPage, first.key, first.pkID, first.rowData).second) return ierr;
      j = i + 1;
    }
    i = j;
  }
  return Error();
}

}  // namespace vorn::index
