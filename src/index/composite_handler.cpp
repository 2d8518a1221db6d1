#include "index/composite_handler.h"

#include <algorithm>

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

namespace {

// A composite entry holds at least one key byte and the 8-byte id.
constexpr uint32_t kMinEntryLen = pkIDLen + 1;

std::span<const uint8_t> imageOf(const ChainPage& p) {
  return std::span<const uint8_t>(p.buf ? p.buf->data() : p.view, page::PageSize);
}

}  // namespace

// Where a walk for an entry ended: the page holding the first entry not below the target
// (page.id 0: every entry is below it) and its position, with, for writes, the last page
// with entries passed before it and the page read right before it.
struct CompositeHandler::Spot {
  ChainPage page;
  uint32_t pos = 0;
  ChainPage lastFull;    // forWrite: the last page with entries before page (id 0: none read)
  ChainPage lastEmpty;   // forWrite: the last empty page read before page
  uint32_t beforeID = 0;  // the page read right before page (0: page was the walk's first)
  Error err;

  // The page read right before page, when the walk kept it.
  ChainPage* Before() {
    if (beforeID == 0) return nullptr;
    if (lastFull.id == beforeID) return &lastFull;
    if (lastEmpty.id == beforeID) return &lastEmpty;
    return nullptr;
  }
};

CompositeHandler::Directory& CompositeHandler::directory(const HandleDb& h, uint32_t entryPage) const {
  Directory& d = dirs_[entryPage];
  if (d.built) return d;
  d = Directory();
  ChainWalk walk(h, entryPage, kMinEntryLen, true, IndexTypeCompose);
  Bytes prevLast;  // the last entry of the pages before
  bool ordered = true;
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      d = Directory();  // the walk from the entry page reports the damage; built again later
      return d;
    }
    if (p.id == 0) break;
    if (!ordered) continue;  // walked to the end all the same, so damage is found here
    // Pages without owners cannot be told from another chain's: no directory for them.
    if (ChainOwner(imageOf(p)) == 0 || (d.entryLen != 0 && p.entryLen != d.entryLen)) {
      ordered = false;
      continue;
    }
    d.entryLen = p.entryLen;
    for (uint32_t i = 0; i < p.count && ordered; i++) {
      ByteView e = p.EntryAt(i);
      if (i == 0 ? (!prevLast.empty() && compareEntry(prevLast, e) > 0) : compareEntry(p.EntryAt(i - 1), e) > 0) {
        ordered = false;
      }
    }
    if (ordered && p.count > 0) {
      ByteView first = p.EntryAt(0), last = p.EntryAt(p.count - 1);
      d.pages.push_back({Bytes(first.begin(), first.end()), p.id});
      prevLast.assign(last.begin(), last.end());
    }
  }
  d.built = true;
  d.ordered = ordered;
  if (!ordered) d.pages.clear();
  return d;
}

bool CompositeHandler::Ordered(const HandleDb& h, uint32_t entryPage) const {
  const Directory& d = directory(h, entryPage);
  return d.built && d.ordered;
}

// Where the page of id now begins with entry first (a page new to the directory goes in
// by its first entry, which is its place in chain order).
void CompositeHandler::dirPut(Directory& d, uint32_t id, ByteView first) const {
  if (!d.built) return;
  auto& pages = d.pages;
  auto it = std::partition_point(pages.begin(), pages.end(),
                                 [&](const DirPage& p) { return compareEntry(p.first, first) < 0; });
  if (it != pages.end() && it->id == id) {
    it->first.assign(first.begin(), first.end());
  } else if (it != pages.begin() && std::prev(it)->id == id) {
    std::prev(it)->first.assign(first.begin(), first.end());
  } else {
    pages.insert(it, DirPage{Bytes(first.begin(), first.end()), id});
  }
}

void CompositeHandler::dirRemove(Directory& d, uint32_t id) const {
  auto& pages = d.pages;
  pages.erase(std::remove_if(pages.begin(), pages.end(), [id](const DirPage& p) { return p.id == id; }), pages.end());
}

// Walks an ordered chain from the directory's last page whose first entry is below target
// to the first entry not below it. The start page is checked on arrival (one of this
// chain's, with entries, the first below target): every entry on the pages before it is then
// below target too, by the chain's order, so the walk from there is exact whatever else
// the directory says. A start that fails the check rebuilds the directory once and starts
// again; a walk that passes a page the directory should have named marks it for a rebuild.
CompositeHandler::Spot CompositeHandler::locate(const HandleDb& h, uint32_t entryPage, Directory& d,
                                                ByteView target, bool forWrite) const {
  for (int attempt = 0;; attempt++) {
    uint32_t start = entryPage;
    if (d.built && d.ordered && attempt < 2) {
      auto it = std::partition_point(d.pages.begin(), d.pages.end(),
                                     [&](const DirPage& p) { return compareEntry(p.first, target) < 0; });
      if (it != d.pages.begin()) start = std::prev(it)->id;
    }
    Spot s;
    ChainWalk walk(h, entryPage, kMinEntryLen, !forWrite, IndexTypeCompose);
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
      if (p.entryLen != d.entryLen) {
        s.err = Error::Corrupt(p.id, "composite chain page of another entry length");
        return s;
      }
      if (p.id == start && start != entryPage && (p.count == 0 || compareEntry(p.EntryAt(0), target) >= 0)) {
        restart = true;
        break;
      }
      if (p.count > 0 && p.id != start && compareEntry(p.EntryAt(0), target) < 0) missed++;
      if (p.count > 0 && compareEntry(p.EntryAt(p.count - 1), target) >= 0) {
        s.pos = lowerBoundEntry(p, target);
        s.page = std::move(p);
        break;
      }
      if (!forWrite) continue;
      s.beforeID = p.id;
      if (p.count == 0) {
        s.lastEmpty = std::move(p);
      } else {
        s.lastFull = std::move(p);
      }
    }
    if (restart) {
      d.built = false;
      directory(h, entryPage);
      if (!d.built || !d.ordered) attempt = 2;  // damage or an unordered chain: from the entry page
      continue;
    }
    if (missed > 0) d.built = false;
    return s;
  }
}

std::pair<uint32_t, Error> CompositeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                    uint64_t pkID, ByteView) const {
  if (entryPage == 0) return insertByWalk(h, entryPage, indexKey, pkID);
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return insertUnordered(h, entryPage, indexKey, pkID);
  return insertOrdered(h, entryPage, d, indexKey, pkID);
}

std::pair<uint32_t, Error> CompositeHandler::insertOrdered(const HandleDb& h, uint32_t entryPage, Directory& d,
                                                           ByteView indexKey, uint64_t pkID) const {
  const Bytes entry = makeEntry(indexKey, pkID, d.entryLen);
  Spot s = locate(h, entryPage, d, entry, true);
  if (s.err) return {0, s.err};
  // The page whose range covers the entry: the one before when the entry would open a page;
  // an empty entry page takes an entry below every other.
  ChainPage* p = nullptr;
  uint32_t pos = 0;
  if (s.page.id != 0 && s.pos > 0) {
    p = &s.page;
    pos = s.pos;
  } else if (s.lastFull.id != 0) {
    p = &s.lastFull;
    pos = s.lastFull.count;
  } else if (s.lastEmpty.id == entryPage) {
    p = &s.lastEmpty;
  } else if (s.page.id != 0) {
    p = &s.page;
  } else {
    auto [ep, err] = readChainPage(h, entryPage, kMinEntryLen);
    if (err) return {0, err};
    s.page = std::move(ep);
    p = &s.page;
  }
  const uint32_t oldCount = p->count;
  Bytes movedFirst;  // on a split inside the page, the entry that will open the new page
  if (!p->HasRoom() && pos < oldCount) {
    ByteView e = p->EntryAt(pos);
    movedFirst.assign(e.begin(), e.end());
  }
  uint32_t added = 0;
  if (Error err = insertEntryAt(h, *p, pos, entry, &added)) return {0, err};
  if (pos == 0) dirPut(d, p->id, entry);
  if (added != 0) dirPut(d, added, movedFirst.empty() ? ByteView(entry) : ByteView(movedFirst));
  return {entryPage, Error()};
}

std::pair<Bytes, Error> CompositeHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return findByWalk(h, entryPage, indexKey, pkID);
  const Bytes target = makeEntry(indexKey, pkID.value_or(0), d.entryLen);
  Spot s = locate(h, entryPage, d, target, false);
  if (s.err) return {Bytes(), s.err};
  if (s.page.id == 0) return {Bytes(), ErrNotFound};
  ByteView e = s.page.EntryAt(s.pos);
  const uint32_t k = d.entryLen - pkIDLen;
  if (compareKey(e.first(k), ByteView(target).first(k)) != 0 || (pkID && util::LoadBE64(e, k) != *pkID)) {
    return {Bytes(), ErrNotFound};
  }
  return {Bytes(e.begin() + k, e.end()), Error()};
}

Error CompositeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  Directory& d = directory(h, entryPage);
  if (!d.built || !d.ordered) return deleteByWalk(h, entryPage, indexKey, pkID);
  return deleteOrdered(h, entryPage, d, indexKey, pkID);
}

Error CompositeHandler::deleteOrdered(const HandleDb& h, uint32_t entryPage, Directory& d, ByteView indexKey,
                                      PKFilter pkID) const {
  const Bytes target = makeEntry(indexKey, pkID.value_or(0), d.entryLen);
  Spot s = locate(h, entryPage, d, target, true);
  if (s.err) return s.err;
  if (s.page.id == 0) return ErrNotFound;
  const uint32_t k = d.entryLen - pkIDLen;
  ByteView e = s.page.EntryAt(s.pos);
  if (compareKey(e.first(k), ByteView(target).first(k)) != 0 || (pkID && util::LoadBE64(e, k) != *pkID)) {
    return ErrNotFound;
  }
  if (Error err = removeEntryAt(h, s.page, s.pos)) return err;
  if (s.page.count > 0) {
    if (s.pos == 0) dirPut(d, s.page.id, s.page.EntryAt(0));
    return Error();
  }
  if (s.page.id == entryPage) {  // the entry page stays, empty
    dirRemove(d, entryPage);
    return Error();
  }
  return unlink(h, entryPage, d, s);
}

// Takes the emptied s.page out of the chain and frees it. Its predecessor is the page the
// walk read before it, or else found from the directory's page before it (or the entry page),
// walking forward from there; a directory that leads nowhere falls back to the walk from the
// entry page.
Error CompositeHandler::unlink(const HandleDb& h, uint32_t entryPage, Directory& d, Spot& s) const {
  const uint32_t gone = s.page.id;
  ChainPage prev;
  ChainPage* before = s.Before();
  if (before != nullptr && before->next == gone) {
    prev = std::move(*before);
  } else {
    uint32_t from = entryPage;
    if (d.built) {
      auto it = std::find_if(d.pages.begin(), d.pages.end(), [gone](const DirPage& p) { return p.id == gone; });
      if (it != d.pages.end() && it != d.pages.begin()) from = std::prev(it)->id;
    }
    for (uint32_t startAt : {from, entryPage}) {
      ChainWalk walk(h, entryPage, kMinEntryLen, false, IndexTypeCompose);
      walk.StartAt(startAt);
      for (;;) {
        auto [p, err] = walk.Next();
        if (err && startAt == entryPage) return err;
        if (err || p.id == 0) break;
        if (p.next == gone) {
          prev = std::move(p);
          break;
        }
      }
      if (prev.id != 0 || startAt == entryPage) break;
    }
    if (prev.id == 0) return Error::Corrupt(gone, "chain page not reachable from its entry page");
  }
  prev.next = s.page.next;
  if (Error err = prev.Save(h)) return err;
  h.FreePage(gone);
  dirRemove(d, gone);
  return Error();
}

Error CompositeHandler::Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t) const {
  return ErrNotFound;
}

}  // namespace vorn::index
