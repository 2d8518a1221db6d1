#include "index/composite_handler.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"

namespace vorn::index {

using composite::compareEntry;
using composite::compareKey;
using composite::lowerBoundEntry;
using composite::makeEntry;
using composite::padKey;
using composite::pkIDLen;
using composite::RunView;

// Where a walk for an entry ended, read in place: the page holding the first entry not
// below the target (page.id 0: every entry is below it), that entry's position in the
// page's order (pos, its rank) and on the page (slot), the page's insert run, and what the
// walk passed before it: the last page with entries (and its count), the last empty page,
// and the page read right before.
struct CompositeHandler::Spot {
  ChainPage page;  // a view, valid until the next page function call
  uint32_t pos = 0;
  uint32_t slot = 0;
  uint32_t run = 0;
  uint32_t lastFullID = 0, lastFullCount = 0;
  uint32_t lastEmptyID = 0;
  uint32_t beforeID = 0;
  Error err;
};

uint64_t CompositeHandler::Directory::WordOf(ByteView e) const {
  return ordLen >= pkIDLen + 8 ? util::LoadBE64(e, 0) : 0;
}

size_t CompositeHandler::Directory::Below(ByteView e, bool inclusive) const {
  const uint64_t w = WordOf(e);
  size_t lo = 0, hi = ids.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const int c = words[mid] != w ? (words[mid] < w ? -1 : 1) : compareEntry(First(mid), e);
    if (c < 0 || (inclusive && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void CompositeHandler::Directory::Insert(size_t i, uint32_t id, ByteView first) {
  ids.insert(ids.begin() + static_cast<long>(i), id);
  firsts.insert(firsts.begin() + static_cast<long>(i * ordLen), first.begin(), first.end());
  words.insert(words.begin() + static_cast<long>(i), WordOf(first));
}

void CompositeHandler::Directory::Set(size_t i, ByteView first) {
  std::copy(first.begin(), first.end(), firsts.begin() + static_cast<long>(i * ordLen));
  words[i] = WordOf(first);
}

void CompositeHandler::Directory::Erase(size_t i) {
  ids.erase(ids.begin() + static_cast<long>(i));
  auto at = firsts.begin() + static_cast<long>(i * ordLen);
  firsts.erase(at, at + ordLen);
  words.erase(words.begin() + static_cast<long>(i));
}

CompositeHandler::Directory& CompositeHandler::directory(const HandleDb& h, uint32_t entryPage, uint32_t tail) const {
  Directory& d = dirs_[entryPage];
  if (d.built && d.tail == tail) return d;
  d = Directory();
  d.tail = tail;
  ChainWalk walk(h, entryPage, composite::minEntryLen(tail), true, IndexTypeCompose);
  Bytes prevLast;  // the last entry of the pages before (key part and id)
  bool ordered = true;
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      d = Directory();  // the walk from the entry page reports the damage; built again later
      d.tail = tail;
      d.err = err;
      return d;
    }
    if (p.id == 0) break;
    if (!ordered) continue;  // walked to the end all the same, so damage is found here
    // Pages without owners cannot be told from another chain's: no directory for them.
    if (ChainOwner(p.Image()) == 0 || (d.entryLen != 0 && p.entryLen != d.entryLen)) {
      ordered = false;
      continue;
    }
    d.entryLen = p.entryLen;
    d.ordLen = p.entryLen - tail;
    auto [run, rerr] = composite::insertRunOf(p, tail);
    if (rerr) {
      d = Directory();
      d.tail = tail;
      d.err = rerr;
      return d;
    }
    // Each run in order; the page's smallest entry not below the pages' before.
    const RunView v(p, run, d.ordLen);
    for (uint32_t i = 1; i < p.count && ordered; i++) {
      if (i != v.MainLen() && compareEntry(p.EntryAt(i - 1).first(d.ordLen), p.EntryAt(i).first(d.ordLen)) > 0) {
        ordered = false;
      }
    }
    if (ordered && p.count > 0 && !prevLast.empty() && compareEntry(prevLast, v.First().first(d.ordLen)) > 0) {
      ordered = false;
    }
    if (ordered && p.count > 0) {
      ByteView last = v.Last().first(d.ordLen);
      d.Insert(d.Size(), p.id, v.First().first(d.ordLen));
      prevLast.assign(last.begin(), last.end());
    }
  }
  d.built = true;
  d.ordered = ordered;
  if (!ordered) d.Clear();
  return d;
}

std::pair<CompositeHandler::Directory*, Error> CompositeHandler::heldDirectory(const HandleDb& h,
                                                                               uint32_t entryPage) const {
  Directory& d = directory(h, entryPage, composite::holdingKeyLen);
  if (!d.built) return {nullptr, d.err ? d.err : Error::Corrupt(entryPage, "composite chain unreadable")};
  if (!d.ordered) {
    return {nullptr, Error::Corrupt(entryPage, "composite chain of the holding-key form out of (key, id) order")};
  }
  return {&d, Error()};
}

bool CompositeHandler::Ordered(const HandleDb& h, uint32_t entryPage, bool holdingKeyForm) const {
  const Directory& d = directory(h, entryPage, composite::tailOf(holdingKeyForm));
  return d.built && d.ordered;
}

// Where the page of id now begins with entry first (a page new to the directory goes in
// by its first entry, which is its place in chain order).
void CompositeHandler::dirPut(Directory& d, uint32_t id, ByteView first) const {
  if (!d.built) return;
  const size_t i = d.Below(first);
  if (i < d.Size() && d.ids[i] == id) {
    d.Set(i, first);
  } else if (i > 0 && d.ids[i - 1] == id) {
    d.Set(i - 1, first);
  } else {
    d.Insert(i, id, first);
  }
}

void CompositeHandler::dirRemove(Directory& d, uint32_t id) const {
  for (size_t i = 0; i < d.Size(); i++) {
    if (d.ids[i] == id) {
      d.Erase(i);
      return;
    }
  }
}

// Walks an ordered chain in place from the directory's last page whose first entry is below
// target to the first entry not below it. The start page is checked on arrival (one of this
// chain's, recording it as owner, with entries, the first below target): every entry on the
// pages before it is then below target too, by the chain's order, so the walk from there is
// exact whatever else the directory says. A start that fails the check rebuilds the
// directory once and starts again; a walk that passes a page the directory should have
// named marks it for a rebuild.
CompositeHandler::Spot CompositeHandler::locate(const HandleDb& h, uint32_t entryPage, Directory& d,
                                                ByteView target, bool ranked) const {
  for (int attempt = 0;; attempt++) {
    uint32_t start = entryPage;
    if (d.built && d.ordered && attempt < 2) {
      if (size_t i = d.Below(target); i > 0) start = d.ids[i - 1];
    }
    Spot s;
    ChainWalk walk(h, entryPage, composite::minEntryLen(d.tail), true, IndexTypeCompose);
    walk.StartAt(start);
    bool restart = false;
    int missed = 0;
    for (;;) {
      auto [p, err] = walk.Next();
      if (err && walk.Last() == 0 && start != entryPage) {
        restart = true;  // the start page is no longer one of this chain's
        break;
      }
      if (err) {
        s.err = err;
        return s;
      }
      if (p.id == 0) break;
      // Every page of an ordered chain records its owner (the directory is built only
      // then); the walk also takes pages that record none, which a page the directory names
      // may have become since: an older file's chain page of another index.
      if (ForeignStart(p, start, entryPage)) {
        restart = true;
        break;
      }
      if (p.entryLen != d.entryLen) {
        s.err = Error::Corrupt(p.id, "composite chain page of another entry length");
        return s;
      }
      auto [run, rerr] = composite::insertRunOf(p, d.tail);
      if (rerr) {
        s.err = rerr;
        return s;
      }
      const RunView v(p, run, d.ordLen);
      v.PrefetchRun();
      const bool firstBelow = p.count > 0 && v.FirstBelow(target);
      if (p.id == start && start != entryPage && !firstBelow) {
        restart = true;
        break;
      }
      if (firstBelow && p.id != start) missed++;
      if (p.count > 0 && !v.LastBelow(target)) {
        if (ranked) {
          const RunView::Bound b = v.LowerBound(target);
          s.pos = b.rank;
          s.slot = b.slot;
        } else {
          s.pos = firstBelow ? 1 : 0;
        }
        s.run = run;
        s.page = std::move(p);
        break;
      }
      s.beforeID = p.id;
      if (p.count == 0) {
        s.lastEmptyID = p.id;
      } else {
        s.lastFullID = p.id;
        s.lastFullCount = p.count;
      }
    }
    if (restart) {
      d.built = false;
      directory(h, entryPage, d.tail);
      if (!d.built || !d.ordered) attempt = 2;  // damage or an unordered chain: from the entry page
      continue;
    }
    if (missed > 0) d.built = false;
    return s;
  }
}

namespace {

// The header of chain page p with count entries and, when run is set, that insert run: the
// bytes from the run's field (8) or from UseSize (16) up to the count's end (27).
std::pair<uint32_t, Bytes> headPatch(const ChainPage& p, uint32_t count, std::optional<uint32_t> run) {
  std::array<uint8_t, page::IndexHeadSize> hd;
  std::copy_n(p.Image().begin(), hd.size(), hd.begin());
  page::IndexHead head{std::span<uint8_t>(hd)};
  head.SetCount(count);
  head.SetUseSize(page::IndexHeadSize + count * p.entryLen);
  const uint32_t from = run ? composite::insertRunOffset : 16;
  if (run) composite::setInsertRun(hd, *run);
  return {from, Bytes(hd.begin() + from, hd.begin() + 28)};
}

// Writes entry at slot pos of page p (a view with room), moving the entries after it
// along, by patching the page in place: only the bytes that change are written. run: the
// page's insert run after it (pages of the holding-key form).
Error patchInsert(const HandleDb& h, const ChainPage& p, uint32_t pos, ByteView entry,
                  std::optional<uint32_t> run = std::nullopt) {
  const uint32_t el = p.entryLen;
  Bytes moved((p.count - pos + 1) * el);
  std::copy(entry.begin(), entry.end(), moved.begin());
  const uint8_t* from = p.Image().data() + page::IndexHeadSize + pos * el;
  std::copy(from, from + (p.count - pos) * el, moved.begin() + el);
  const auto head = headPatch(p, p.count + 1, run);
  const uint32_t id = p.id;
  if (Error err = h.PatchPage(id, page::IndexHeadSize + pos * el, moved).second) return err;
  return h.PatchPage(id, head.first, head.second).second;
}

// Removes the entry at slot pos of page p (a view) in place; the freed slot at the end is
// zeroed. run as for patchInsert.
Error patchRemove(const HandleDb& h, const ChainPage& p, uint32_t pos, std::optional<uint32_t> run = std::nullopt) {
  const uint32_t el = p.entryLen;
  Bytes moved((p.count - pos) * el, 0);
  const uint8_t* from = p.Image().data() + page::IndexHeadSize + (pos + 1) * el;
  std::copy(from, from + (p.count - pos - 1) * el, moved.begin());
  const auto head = headPatch(p, p.count - 1, run);
  const uint32_t id = p.id;
  if (Error err = h.PatchPage(id, page::IndexHeadSize + pos * el, moved).second) return err;
  return h.PatchPage(id, head.first, head.second).second;
}

// Inserts entry into page p (a view with room) of the holding-key form, whose insert run
// is run: appended to the main run when it is above every entry and the run is empty,
// otherwise into the run at its place, or, the run being full, merged with both runs into
// one main run written from the first entry whose place changes.
Error patchInsertRun(const HandleDb& h, const ChainPage& p, uint32_t run, ByteView entry, uint32_t ordLen) {
  const RunView v(p, run, ordLen);
  const ByteView ord = entry.first(ordLen);
  if (run == 0 && (p.count == 0 || v.LastBelow(ord))) return patchInsert(h, p, p.count, entry, 0);
  if (run < composite::insertRunMerge) return patchInsert(h, p, v.MainLen() + v.RunLowerBound(ord), entry, run + 1);
  // The main run's entries below the smallest of the run and the entry keep their slots.
  ByteView low = ord;
  if (run > 0) {
    const ByteView r0 = p.EntryAt(v.MainLen()).first(ordLen);
    if (compareEntry(r0, ord) < 0) low = r0;
  }
  const uint32_t from = composite::lowerBoundEntry(p, low, 0, v.MainLen());
  Bytes merged;
  v.Merge(from, entry, merged);
  const auto head = headPatch(p, p.count + 1, 0);
  const uint32_t id = p.id;
  if (Error err = h.PatchPage(id, page::IndexHeadSize + from * p.entryLen, merged).second) return err;
  return h.PatchPage(id, head.first, head.second).second;
}

}  // namespace

std::pair<uint32_t, Error> CompositeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                    uint64_t pkID, ByteView) const {
  if (entryPage == 0) return insertByWalk(h, entryPage, indexKey, pkID);
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return insertUnordered(h, entryPage, indexKey, pkID);
  return insertOrdered(h, entryPage, d, indexKey, pkID, ByteView());
}

std::pair<uint32_t, Error> CompositeHandler::insertHeld(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                        uint64_t pkID, ByteView hk) const {
  if (entryPage == 0) {
    // The first entry makes the entry page; its key part is this key's (at least a word).
    const uint32_t keyPart = std::max<uint32_t>(composite::MinKeyPart, static_cast<uint32_t>(indexKey.size()));
    if (keyPart + pkIDLen + composite::holdingKeyLen > ChainEntryRoom) {
      return {0, Error::New("compose index: key too long")};
    }
    Bytes entry = makeEntry(indexKey, pkID, keyPart + pkIDLen);
    entry.insert(entry.end(), hk.begin(), hk.end());
    auto [id, err] = writeToNewIndexPage(h, entryPage, entry, 0, IndexTypeCompose);
    if (err) return {0, err};
    dirs_.erase(entryPage);  // a directory of an earlier chain on this page id
    return {entryPage, Error()};
  }
  auto [d, err] = heldDirectory(h, entryPage);
  if (err) return {0, err};
  return insertOrdered(h, entryPage, *d, indexKey, pkID, hk);
}

void CompositeHandler::prepareHeld(const HandleDb& h, uint32_t entryPage, ByteView keyStart) const {
  if (entryPage == 0 || keyStart.size() < 8) return;
  auto it = dirs_.find(entryPage);
  if (it == dirs_.end()) return;
  const Directory& d = it->second;
  if (!d.built || !d.ordered || d.tail != composite::holdingKeyLen || d.ordLen < pkIDLen + 8) return;
  const uint64_t w = util::LoadBE64(keyStart, 0);
  const size_t i = static_cast<size_t>(std::lower_bound(d.words.begin(), d.words.end(), w) - d.words.begin());
  auto [view, err] = h.ViewPage(i > 0 ? d.ids[i - 1] : entryPage);
  if (!err) __builtin_prefetch(view.data);
}

std::pair<uint32_t, Error> CompositeHandler::insertOrdered(const HandleDb& h, uint32_t entryPage, Directory& d,
                                                           ByteView indexKey, uint64_t pkID, ByteView hk) const {
  if (hk.size() != d.tail) return {0, Error::New("compose index: holding key of another length than the chain's")};
  Bytes entry = makeEntry(indexKey, pkID, d.ordLen);
  entry.insert(entry.end(), hk.begin(), hk.end());
  const ByteView ord = ByteView(entry).first(d.ordLen);
  // In the holding-key form the entry goes to the page's insert run: its place in the page
  // is not needed unless the page splits.
  Spot s = locate(h, entryPage, d, ord, d.tail == 0);
  if (s.err) return {0, s.err};
  // The page whose range covers the entry: the one before when the entry would open a page;
  // an empty entry page takes an entry below every other.
  uint32_t id = 0, pos = 0;
  if (s.page.id != 0 && s.pos > 0) {
    id = s.page.id;
    pos = s.pos;
  } else if (s.lastFullID != 0) {
    id = s.lastFullID;
    pos = s.lastFullCount;
  } else if (s.lastEmptyID == entryPage || s.page.id == 0) {
    id = entryPage;
  } else {
    id = s.page.id;
  }
  uint32_t run = s.run;
  if (id != s.page.id) {
    auto [v, err] = viewChainPage(h, id, composite::minEntryLen(d.tail));
    if (err) return {0, err};
    if (v.entryLen != d.entryLen || pos > v.count) return {0, Error::Corrupt(id, "composite chain page changed under an insert")};
    auto [r, rerr] = composite::insertRunOf(v, d.tail);
    if (rerr) return {0, rerr};
    run = r;
    s.page = std::move(v);
  }
  if (s.page.HasRoom()) {
    if (d.tail != 0) {
      if (Error err = patchInsertRun(h, s.page, run, entry, d.ordLen)) return {0, err};
    } else if (Error err = patchInsert(h, s.page, pos, entry)) {
      return {0, err};
    }
    if (pos == 0) dirPut(d, id, ord);
    return {entryPage, Error()};
  }
  // A full page splits: a page spliced in right after it takes the entries from pos on.
  if (d.tail != 0 && id == s.page.id) pos = RunView(s.page, run, d.ordLen).LowerBound(ord).rank;
  Bytes movedFirst;
  if (pos < s.page.count) {
    ByteView e = RunView(s.page, run, d.ordLen).At(pos).first(d.ordLen);
    movedFirst.assign(e.begin(), e.end());
  }
  auto [p, err] = readChainPage(h, id, composite::minEntryLen(d.tail));
  if (err) return {0, err};
  // Its runs merge first (in the buffer), so both halves start without an insert run.
  if (auto [r, rerr] = composite::insertRunOf(p, d.tail); rerr) {
    return {0, rerr};
  } else if (r > 0) {
    Bytes merged;
    RunView(p, r, d.ordLen).Merge(0, ByteView(), merged);
    std::copy(merged.begin(), merged.end(), p.buf->begin() + page::IndexHeadSize);
    composite::setInsertRun(*p.buf, 0);
  }
  uint32_t added = 0;
  if (Error ierr = insertEntryAt(h, p, pos, entry, &added)) return {0, ierr};
  if (pos == 0) dirPut(d, p.id, ord);
  if (added != 0) dirPut(d, added, movedFirst.empty() ? ord : ByteView(movedFirst));
  return {entryPage, Error()};
}

std::pair<Bytes, Error> CompositeHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return findByWalk(h, entryPage, indexKey, pkID);
  auto [e, err] = findOrdered(h, entryPage, d, indexKey, pkID);
  if (err) return {Bytes(), err};
  return {Bytes(e.end() - pkIDLen, e.end()), Error()};
}

std::pair<Bytes, Error> CompositeHandler::findOrdered(const HandleDb& h, uint32_t entryPage, Directory& d,
                                                      ByteView indexKey, PKFilter pkID) const {
  const Bytes target = makeEntry(indexKey, pkID.value_or(0), d.ordLen);
  Spot s = locate(h, entryPage, d, target);
  if (s.err) return {Bytes(), s.err};
  if (s.page.id == 0) return {Bytes(), ErrNotFound};
  ByteView e = s.page.EntryAt(s.slot);
  const uint32_t k = d.ordLen - pkIDLen;
  const ByteView key = ByteView(target).first(k);
  if (compareKey(e.first(k), key) != 0 || (pkID && util::LoadBE64(e, k) != *pkID)) {
    return {Bytes(), ErrNotFound};
  }
  if (pkID || std::equal(key.begin(), key.end(), e.begin())) return {Bytes(e.begin(), e.end()), Error()};
  // The key part's bytes after its last whole word (the 12-byte slot of a dynamic field)
  // take no part in the chain's order, so the smallest id of the key's words may carry
  // other bytes there: the entry wanted is the first, in (key, id) order, that has every
  // byte of the key, which a read of the key as a prefix finds.
  CompositeScan scan;
  scan.prefix.assign(key.begin(), key.end());
  scan.target = 1;
  scan.holdingKeyForm = d.tail != 0;
  Bytes found;
  RangeResult r = VisitPrefix(h, entryPage, scan, [&](ByteView fk, uint64_t id, ByteView hk) {
    found.assign(fk.begin(), fk.end());
    found.resize(fk.size() + pkIDLen);
    util::StoreBE64(found, fk.size(), id);
    found.insert(found.end(), hk.begin(), hk.end());
    return Error();
  });
  if (r.err) return {Bytes(), r.err};
  if (found.size() != d.entryLen) return {Bytes(), ErrNotFound};
  return {std::move(found), Error()};
}

std::pair<CompositeHit, Error> CompositeHandler::FindEntry(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                           PKFilter pkID, bool holdingKeyForm) const {
  if (entryPage == 0) return {CompositeHit(), ErrNotFound};
  CompositeHit hit;
  if (!holdingKeyForm) {
    auto [id, err] = Find(h, entryPage, indexKey, pkID);
    if (err) return {hit, err};
    if (id.size() != pkIDLen) return {hit, Error::Corrupt(entryPage, "composite entry without an id")};
    hit.id = util::LoadBE64(id, 0);
    return {hit, Error()};
  }
  auto [d, derr] = heldDirectory(h, entryPage);
  if (derr) return {hit, derr};
  auto [e, err] = findOrdered(h, entryPage, *d, indexKey, pkID);
  if (err) return {hit, err};
  hit.id = util::LoadBE64(e, d->ordLen - pkIDLen);
  hit.holdingKey.assign(e.begin() + d->ordLen, e.end());
  return {std::move(hit), Error()};
}

Error CompositeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return deleteByWalk(h, entryPage, indexKey, pkID);
  return deleteOrdered(h, entryPage, d, indexKey, pkID, ByteView());
}

Error CompositeHandler::deleteOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView indexKey,
                                      PKFilter pkID, ByteView hk) const {
  if (!pkID) {
    // Any id: the entry a lookup finds, which has every byte of the key (findOrdered).
    auto [found, ferr] = findOrdered(h, entryPage, d, indexKey, pkID);
    if (ferr) return ferr;
    pkID = util::LoadBE64(found, d.ordLen - pkIDLen);
  }
  const Bytes target = makeEntry(indexKey, *pkID, d.ordLen);
  Spot s = locate(h, entryPage, d, target);
  if (s.err) return s.err;
  if (s.page.id == 0) return ErrNotFound;
  const uint32_t k = d.ordLen - pkIDLen;
  ByteView e = s.page.EntryAt(s.slot);
  if (compareKey(e.first(k), ByteView(target).first(k)) != 0 || (pkID && util::LoadBE64(e, k) != *pkID)) {
    return ErrNotFound;
  }
  if (d.tail != 0 && !std::equal(hk.begin(), hk.end(), e.begin() + d.ordLen, e.end())) {
    return Error::Corrupt(s.page.id, "composite entry carries another row's holding key");
  }
  const uint32_t id = s.page.id;
  // The insert run after the removal (pages of the holding-key form).
  std::optional<uint32_t> run;
  if (d.tail != 0) run = s.slot >= s.page.count - s.run ? s.run - 1 : s.run;
  if (s.page.count > 1) {
    Bytes next;  // the page's new first entry
    if (s.pos == 0) {
      ByteView n = RunView(s.page, s.run, d.ordLen).At(1).first(d.ordLen);
      next.assign(n.begin(), n.end());
    }
    if (Error err = patchRemove(h, s.page, s.slot, run)) return err;
    if (s.pos == 0) dirPut(d, id, next);
    return Error();
  }
  if (id == entryPage) {  // the entry page stays, empty
    if (Error err = patchRemove(h, s.page, s.slot, run)) return err;
    dirRemove(d, entryPage);
    return Error();
  }
  // The page's last entry: the page leaves the chain.
  const ChainPage gone = std::move(s.page);
  return unlink(h, entryPage, d, gone, s.beforeID);
}

// Takes page gone (a view of a page with one entry, not the entry page) out of the chain
// and frees it. Its predecessor is the page the walk read right before it, or else found from
// the directory's page before it (or the entry page), walking forward from there; a
// directory that leads nowhere falls back to the walk from the entry page.
Error CompositeHandler::unlink(const HandleDb& h, uint32_t entryPage, Directory& d, const ChainPage& gone,
                               uint32_t beforeID) const {
  const uint32_t goneID = gone.id, goneNext = gone.next;
  uint32_t from = beforeID != 0 ? beforeID : entryPage;
  if (beforeID == 0 && d.built) {
    for (size_t i = 1; i < d.Size(); i++) {
      if (d.ids[i] == goneID) from = d.ids[i - 1];
    }
  }
  ChainPage prev;
  for (uint32_t startAt : {from, entryPage}) {
    ChainWalk walk(h, entryPage, composite::minEntryLen(d.tail), false, IndexTypeCompose);
    walk.StartAt(startAt);
    for (;;) {
      auto [p, err] = walk.Next();
      if (err && startAt == entryPage) return err;
      if (err || p.id == 0) break;
      if (p.next == goneID) {
        prev = std::move(p);
        break;
      }
    }
    if (prev.id != 0 || startAt == entryPage) break;
  }
  if (prev.id == 0) return Error::Corrupt(goneID, "chain page not reachable from its entry page");
  prev.next = goneNext;
  if (Error err = prev.Save(h)) return err;
  h.FreePage(goneID);
  dirRemove(d, goneID);
  return Error();
}

CompositeChainReport CheckCompositeChain(const HandleDb& h, uint32_t entryPage, bool holdingKeyForm) {
  CompositeChainReport out;
  if (entryPage == 0) return out;
  const uint32_t tail = composite::tailOf(holdingKeyForm);
  ChainWalk walk(h, entryPage, composite::minEntryLen(tail), true, IndexTypeCompose);
  Bytes prevLast;
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      out.err = err;
      return out;
    }
    if (p.id == 0) return out;
    out.pages++;
    out.entries += p.count;
    const uint32_t ord = p.entryLen - tail, k = ord - pkIDLen;
    auto [run, rerr] = composite::insertRunOf(p, tail);
    if (rerr) {
      out.err = rerr;
      return out;
    }
    const RunView v(p, run, ord);
    if (!prevLast.empty() &&
        (prevLast.size() != ord || (p.count > 0 && compareEntry(prevLast, v.First().first(ord)) > 0))) {
      out.ordered = false;
    }
    // Each run in key order (the insert run starts afresh at slot MainLen).
    for (uint32_t i = 1; i < p.count; i++) {
      if (i == v.MainLen()) continue;
      ByteView a = p.EntryAt(i - 1).first(ord), b = p.EntryAt(i).first(ord);
      const int c = compareKey(a.first(k), b.first(k));
      if (c > 0) {
        out.err = Error::Corrupt(p.id, "composite entries out of key order at entry " + std::to_string(i));
        return out;
      }
      if (c == 0 && compareEntry(a, b) > 0) out.ordered = false;
    }
    if (p.count > 0) {
      ByteView last = v.Last().first(ord);
      prevLast.assign(last.begin(), last.end());
    }
  }
}

Error CompositeHandler::Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t) const {
  return ErrNotFound;
}

namespace {

// A key of the holding-key form: the entry's key, then the row's holding key.
std::pair<std::pair<ByteView, ByteView>, Error> splitHeld(ByteView indexKey) {
  if (indexKey.size() <= composite::holdingKeyLen) {
    return {{}, Error::New("compose index: key without the row's holding key")};
  }
  const size_t k = indexKey.size() - composite::holdingKeyLen;
  return {{indexKey.first(k), indexKey.subspan(k)}, Error()};
}

}  // namespace

std::pair<uint32_t, Error> CompositeHandler::Held::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                          uint64_t pkID, ByteView) const {
  auto [parts, err] = splitHeld(indexKey);
  if (err) return {0, err};
  return c_.insertHeld(h, entryPage, parts.first, pkID, parts.second);
}

void CompositeHandler::Held::Prepare(const HandleDb& h, uint32_t entryPage, ByteView keyStart) const {
  c_.prepareHeld(h, entryPage, keyStart);
}

std::pair<Bytes, Error> CompositeHandler::Held::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                     PKFilter pkID) const {
  auto [parts, err] = splitHeld(indexKey);
  if (err) return {Bytes(), err};
  auto [hit, ferr] = c_.FindEntry(h, entryPage, parts.first, pkID, true);
  if (ferr) return {Bytes(), ferr};
  if (!std::equal(hit.holdingKey.begin(), hit.holdingKey.end(), parts.second.begin(), parts.second.end())) {
    return {Bytes(), Error::Corrupt(entryPage, "composite entry carries another row's holding key")};
  }
  return {util::EncodeBE64(hit.id), Error()};
}

Error CompositeHandler::Held::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  auto [parts, err] = splitHeld(indexKey);
  if (err) return err;
  if (entryPage == 0) return ErrNotFound;
  auto [d, derr] = c_.heldDirectory(h, entryPage);
  if (derr) return derr;
  return c_.deleteOrdered(h, entryPage, *d, parts.first, pkID, parts.second);
}

}  // namespace vorn::index
