#include "index/time_handler.h"

#include <algorithm>
#include <unordered_set>

#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/time_placement.h"
#include "common/bytes.h"

namespace vorn::index {

using datapage::DataPage;
using timeindex::entryBegin;
using timeindex::entryDataPage;
using timeindex::MinEntryLen;
using timeindex::StoredKeyOffset;

namespace {

// What a walk of the chain found for timestamp t.
struct Located {
  std::vector<uint32_t> candidates;  // data pages that may hold rows of t
  uint32_t coverPage = 0;            // chain page of the last entry with begin <= t (0: none)
  uint32_t coverIdx = 0;
  uint32_t coverData = 0;  // the data page that entry names
  uint32_t coverEntryLen = 0;
  uint32_t firstPage = 0;  // first chain page with entries, for when no entry covers t
  Error err;
};

// Walks the chain in place until the first page holding an entry later than t. Entries
// are in order across the chain, so no later page can hold an entry at or before t.
// The candidate pages are gathered only when wanted (lookups; an insert needs the cover).
Located locate(const HandleDb& h, uint32_t entryPage, uint64_t t, bool wantCandidates) {
  Located out;
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  uint32_t lastLess = 0;
  std::vector<uint32_t> equal;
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
    uint32_t lo = 0, hi = p.count;  // lower bound of t
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (beginAt(mid) < t)
        lo = mid + 1;
      else
        hi = mid;
    }
    uint32_t lb = lo;
    hi = p.count;  // upper bound of t
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (beginAt(mid) <= t)
        lo = mid + 1;
      else
        hi = mid;
    }
    uint32_t ub = lo;
    if (wantCandidates) {
      if (lb > 0) {
        lastLess = entryDataPage(p.EntryAt(lb - 1));
        equal.clear();  // equal entries always follow every lesser one
      }
      for (uint32_t i = lb; i < ub; i++) equal.push_back(entryDataPage(p.EntryAt(i)));
    }
    if (ub > 0) {
      out.coverPage = p.id;
      out.coverIdx = ub - 1;
      out.coverData = entryDataPage(p.EntryAt(ub - 1));
      out.coverEntryLen = p.entryLen;
    } else if (out.firstPage == 0 && out.coverPage == 0) {
      out.firstPage = p.id;
    }
    if (ub < p.count) break;
  }
  if (!wantCandidates) return out;
  // A row of t that opened a page is on a page whose entry begins at t: those first.
  equal.push_back(lastLess);
  for (uint32_t id : equal) {
    if (id != 0 && std::find(out.candidates.begin(), out.candidates.end(), id) == out.candidates.end()) {
      out.candidates.push_back(id);
    }
  }
  return out;
}

Bytes keyPart(ByteView key, uint32_t len) {
  Bytes k(len, 0);
  std::copy_n(key.begin(), std::min<size_t>(len, key.size()), k.begin());
  return k;
}

// Every data page the chain names, for lookups by primary key id alone.
std::pair<std::vector<uint32_t>, Error> allDataPages(const HandleDb& h, uint32_t entryPage) {
  std::vector<uint32_t> ids;
  ChainWalk walk(h, entryPage, MinEntryLen, true, IndexTypeTime);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {ids, err};
    if (p.id == 0) return {ids, Error()};
    for (uint32_t i = 0; i < p.count; i++) ids.push_back(entryDataPage(p.EntryAt(i)));
  }
}

}  // namespace

std::pair<std::vector<uint32_t>, Error> TimeIndexHandler::CandidatePages(const HandleDb& h,
                                                                         uint32_t entryPage, ByteView key) {
  if (key.size() < 8) return {{}, Error()};
  Located loc = locate(h, entryPage, util::LoadBE64(key, 0), true);
  return {std::move(loc.candidates), loc.err};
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
    uint32_t last = 0;
    if (entryPage != 0) {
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
  // The covering chain page is read into a buffer of its own only when it changes.
  ChainPage cp;
  if (loc.coverPage == 0) {
    // Below every entry: the first entry's begin time comes down to t, so its page's
    // range still holds every row placed there.
    auto [first, err] = readChainPage(h, loc.firstPage, MinEntryLen);
    if (err) return {0, err};
    cp = std::move(first);
    loc.coverIdx = 0;
    loc.coverData = entryDataPage(cp.EntryAt(0));
    loc.coverEntryLen = cp.entryLen;
    auto e0 = cp.Entry(0);
    Bytes k = keyPart(indexKey, cp.entryLen - 4);
    std::copy(k.begin(), k.end(), e0.begin());
    if (Error err = cp.Save(h)) return {0, err};
  }
  // The key part of a new entry: the key itself when it has the chain's key length.
  const uint32_t keyLen = loc.coverEntryLen - 4;
  Bytes padded;
  ByteView entryKey = indexKey;
  if (indexKey.size() != keyLen) entryKey = padded = keyPart(indexKey, keyLen);
  timeindex::Placement pl = timeindex::placeRow(h, loc.coverData, t, entryKey, row);
  if (pl.err) return {0, pl.err};
  if (pl.newPageID != 0) {
    if (!cp.buf) {
      auto [cover, err] = readChainPage(h, loc.coverPage, MinEntryLen);
      if (err) return {0, err};
      cp = std::move(cover);
    }
    Bytes entry = keyPart(pl.newEntryKey, cp.entryLen);
    util::StoreBE32(entry, cp.entryLen - 4, pl.newPageID);
    if (Error err = insertEntryAt(h, cp, loc.coverIdx + 1, entry)) return {0, err};
  }
  return {entryPage, Error()};
}

Error TimeIndexHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                               uint64_t pkID) const {
  auto [pages, err] = CandidatePages(h, entryPage, oldKey);
  if (err) return err;
  const Bytes pk = util::EncodeBE64(pkID);
  Bytes newRow = timeindex::storedRow(pkID, rowData);
  // The row of pkID when it has this timestamp, else the first row that has it.
  for (std::optional<ByteView> want : {std::optional<ByteView>(pk), std::optional<ByteView>()}) {
    for (uint32_t id : pages) {
      auto [p, lerr] = DataPage::Open(h, id);
      if (lerr) return lerr;
      DataPage::Slot slot = p->FindSlot({want, oldKey, StoredKeyOffset});
      if (slot.offset == 0) continue;
      ByteView old = slot.row;  // the row matched oldKey, so it holds a whole timestamp
      bool sameTime = newRow.size() >= StoredKeyOffset + 8 &&
                      std::equal(old.begin() + StoredKeyOffset, old.begin() + StoredKeyOffset + 8,
                                 newRow.begin() + StoredKeyOffset);
      if (sameTime) return p->UpdateSlot(slot.offset, newRow);
      if (newRow.size() > datapage::MaxStoredRow) return datapage::errRowTooLarge;
      // The timestamp changes: the row moves to the place of its new timestamp.
      if (Error derr = p->DeleteSlot(slot.offset)) return derr;
      Bytes newKey(newRow.begin() + StoredKeyOffset, newRow.begin() + StoredKeyOffset + 8);
      if (newRow.size() < StoredKeyOffset + 8) newKey = Bytes(oldKey.begin(), oldKey.end());
      return Insert(h, entryPage, newKey, pkID, rowData).second;
    }
  }
  return ErrNotFound;
}

namespace {

// Visits the data pages that may hold rows of indexKey, then (when everyPage) the chain's
// other data pages, each once and opened in place, until visit reports the row found. A
// chain or page that cannot be read ends the walk with its error, unless skipDamaged (a
// lookup takes it as absence and goes on).
template <typename Visit>
std::pair<bool, Error> visitRowPages(const HandleDb& h, uint32_t entryPage, ByteView indexKey, bool skipDamaged,
                                     bool everyPage, Visit&& visit) {
  // Opens one page and visits it: {true, ...} ends the walk (found, or an error to report).
  auto step = [&](uint32_t id) -> std::pair<bool, Error> {
    auto [p, lerr] = DataPage::Open(h, id);
    if (lerr) return skipDamaged ? std::pair<bool, Error>{false, Error()} : std::pair<bool, Error>{true, lerr};
    return {visit(*p), Error()};
  };
  // The likely pages first. They are few, so repeats are told apart without a set: a
  // lookup, the hot path, allocates nothing here beyond the candidate list.
  auto [pages, err] = TimeIndexHandler::CandidatePages(h, entryPage, indexKey);
  if (err && !skipDamaged) return {false, err};
  for (size_t i = 0; i < pages.size(); i++) {
    const uint32_t id = pages[i];
    if (id == 0 || std::find(pages.begin(), pages.begin() + i, id) != pages.begin() + i) continue;
    auto [done, serr] = step(id);
    if (serr) return {false, serr};
    if (done) return {true, Error()};
  }
  if (!everyPage) return {false, Error()};
  // Then every other page of the chain, each once.
  std::unordered_set<uint32_t> tried(pages.begin(), pages.end());
  auto [all, aerr] = allDataPages(h, entryPage);
  if (aerr && !skipDamaged) return {false, aerr};
  for (uint32_t id : all) {
    if (id == 0 || !tried.insert(id).second) continue;
    auto [done, serr] = step(id);
    if (serr) return {false, serr};
    if (done) return {true, Error()};
  }
  return {false, Error()};
}

}  // namespace

namespace {

// The row an operation with this filter wants: the row of the id, or one with the timestamp.
DataPage::RowKey wanted(ByteView indexKey, const Bytes& pk, PKFilter pkID) {
  return pkID ? DataPage::RowKey::ByPK(pk) : DataPage::RowKey::ByField(indexKey, StoredKeyOffset);
}

}  // namespace

std::pair<Bytes, Error> TimeIndexHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               PKFilter pkID) const {
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes();
  const DataPage::RowKey want = wanted(indexKey, pk, pkID);
  Bytes row;
  auto [found, err] = visitRowPages(h, entryPage, indexKey, false, pkID.has_value(), [&](DataPage& p) {
    DataPage::Slot slot = p.FindSlot(want);
    if (slot.offset == 0) return false;
    row.assign(slot.row.begin(), slot.row.end());
    return true;
  });
  if (err) return {Bytes(), err};
  if (!found) return {Bytes(), ErrNotFound};
  return {std::move(row), Error()};
}

Error TimeIndexHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  const Bytes pk = pkID ? util::EncodeBE64(*pkID) : Bytes();
  const DataPage::RowKey want = wanted(indexKey, pk, pkID);
  // The page is open in place: the mark is written at once. An emptied page is kept: its
  // entry still names it.
  Error delErr;
  auto [done, err] = visitRowPages(h, entryPage, indexKey, false, pkID.has_value(), [&](DataPage& p) {
    delErr = p.DeleteRow(want);
    return !(delErr == ErrNotFound);
  });
  if (err) return err;
  if (done) return delErr;
  return ErrNotFound;
}

}  // namespace vorn::index
