// Composite chains of earlier versions, whose entries are sorted only within a page
// (composite_handler.h): found by walking the chain from the entry page, new entries put
// on a page with room.
#include <algorithm>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"

namespace vorn::index {

using composite::CompositeEntryPage;
using composite::padKey;
using composite::pkIDLen;

namespace {

// A page of this chain, read, when it is one (its owner is the entry page, its kind ours).
std::pair<ChainPage, bool> ownPage(const HandleDb& h, uint32_t entryPage, uint32_t id) {
  auto [p, err] = readChainPage(h, id, composite::MinEntryLen);
  if (err || ChainOwner(*p.buf) != entryPage || p.Head().IndexType() != IndexTypeCompose) return {ChainPage(), false};
  return {std::move(p), true};
}

}  // namespace

// Which pages have room, found by one walk and kept as entries come and go, so an insert
// reads one page instead of the chain up to the first page with room. A hint checked before
// use: a page must still be one of this chain's, and the page appended after must still end
// the chain; otherwise it is rebuilt. Chains without owners recorded keep the walk.
CompositeHandler::Room& CompositeHandler::room(const HandleDb& h, uint32_t entryPage) const {
  Room& r = rooms_[entryPage];
  if (r.built) return r;
  r = Room();
  r.built = true;
  ChainWalk walk(h, entryPage, composite::MinEntryLen, true, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) {
      r.off = true;  // the walk reports the damage; the next insert looks again
      r.built = false;
      return r;
    }
    if (p.id == 0) break;
    if (ChainOwner(std::span<const uint8_t>(p.view, page::PageSize)) != entryPage) {
      r.off = true;
      return r;
    }
    if (32 + (p.count + 1) * p.entryLen <= page::PageSize) r.withRoom.push_back(p.id);
  }
  r.last = walk.Last();
  // Taken from the back: the chain's first pages with room go first, as a walk would.
  std::reverse(r.withRoom.begin(), r.withRoom.end());
  return r;
}

std::pair<uint32_t, Error> CompositeHandler::insertUnordered(const HandleDb& h, uint32_t& entryPage,
                                                             ByteView indexKey, uint64_t pkID) const {
  for (int attempt = 0; attempt < 2; attempt++) {
    Room& r = room(h, entryPage);
    if (r.off) return insertByWalk(h, entryPage, indexKey, pkID);
    bool stale = false;
    while (!r.withRoom.empty() && !stale) {
      auto [p, ok] = ownPage(h, entryPage, r.withRoom.back());
      if (!ok) {
        stale = true;
        break;
      }
      if (!p.HasRoom()) {
        r.withRoom.pop_back();
        continue;
      }
      if (Error ierr = CompositeEntryPage(p).Insert(indexKey, pkID)) return {0, ierr};
      if (Error serr = p.Save(h)) return {0, serr};
      if (!p.HasRoom()) r.withRoom.pop_back();
      return {entryPage, Error()};
    }
    if (!stale) {
      // No page has room: a new one goes after the last, which must still end the chain.
      auto [last, ok] = ownPage(h, entryPage, r.last);
      if (ok && last.next == 0) {
        uint32_t keyPart = std::max<uint32_t>(composite::MinKeyPart, static_cast<uint32_t>(indexKey.size()));
        if (keyPart + pkIDLen > ChainEntryRoom) return {0, Error::New("compose index: key too long")};
        Bytes entry = padKey(indexKey, keyPart + pkIDLen);
        util::StoreBE64(entry, keyPart, pkID);
        auto [id, err] = writeToNewIndexPage(h, entryPage, entry, r.last, IndexTypeCompose);
        if (err) return {0, err};
        r.last = id;
        r.withRoom.push_back(id);
        return {entryPage, Error()};
      }
    }
    r.built = false;  // stale (a statement rolled back): look again
  }
  return insertByWalk(h, entryPage, indexKey, pkID);
}

std::pair<uint32_t, Error> CompositeHandler::insertByWalk(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                          uint64_t pkID) const {
  ChainWalk walk(h, entryPage, composite::MinEntryLen, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {0, err};
    if (p.id == 0) break;
    if (!p.HasRoom()) continue;
    if (Error ierr = CompositeEntryPage(p).Insert(indexKey, pkID)) return {0, ierr};
    if (Error serr = p.Save(h)) return {0, serr};
    return {entryPage, Error()};
  }
  uint32_t keyPart = std::max<uint32_t>(composite::MinKeyPart, static_cast<uint32_t>(indexKey.size()));
  if (keyPart + pkIDLen > ChainEntryRoom) return {0, Error::New("compose index: key too long")};
  Bytes entry = padKey(indexKey, keyPart + pkIDLen);
  util::StoreBE64(entry, keyPart, pkID);
  const bool newChain = entryPage == 0;
  auto [id, err] = writeToNewIndexPage(h, entryPage, entry, walk.Last(), IndexTypeCompose);
  if (err) return {0, err};
  rooms_.erase(entryPage);
  // A new entry page may carry the id of an earlier chain's (one a rolled-back statement
  // made, of any index): its directory is not this chain's.
  if (newChain) dirs_.erase(entryPage);
  return {entryPage, Error()};
}

std::pair<Bytes, Error> CompositeHandler::findByWalk(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                                     PKFilter pkID) const {
  ChainWalk walk(h, entryPage, composite::MinEntryLen, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {Bytes(), err};
    if (p.id == 0) return {Bytes(), ErrNotFound};
    CompositeEntryPage entries(p);
    if (uint32_t i = entries.Find(indexKey, pkID); i < p.count) return {entries.IDAt(i), Error()};
  }
}

Error CompositeHandler::deleteByWalk(const HandleDb& h, uint32_t entryPage, ByteView indexKey, PKFilter pkID) const {
  ChainWalk walk(h, entryPage, composite::MinEntryLen, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return err;
    if (p.id == 0) return ErrNotFound;
    CompositeEntryPage entries(p);
    uint32_t i = entries.Find(indexKey, pkID);
    if (i == p.count) continue;
    const bool hadRoom = p.HasRoom();
    entries.Remove(i);
    if (Error serr = p.Save(h)) return serr;
    if (!hadRoom) {
      if (auto it = rooms_.find(entryPage); it != rooms_.end() && it->second.built) it->second.withRoom.push_back(p.id);
    }
    return Error();
  }
}

}  // namespace vorn::index
