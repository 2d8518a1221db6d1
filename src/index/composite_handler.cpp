#include "index/composite_handler.h"

#include <algorithm>

#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "common/byte_order.h"

namespace vorn::index {

using composite::CompositeEntryPage;
using composite::padKey;
using composite::pkIDLen;

namespace {

// A composite entry holds at least one key byte and the 8-byte id.
constexpr uint32_t kMinEntryLen = pkIDLen + 1;

}  // namespace

std::pair<uint32_t, Error> CompositeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                    uint64_t pkID, ByteView) const {
  ChainWalk walk(h, entryPage, kMinEntryLen, false, IndexTypeCompose);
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
  auto [id, err] = writeToNewIndexPage(h, entryPage, entry, walk.Last(), IndexTypeCompose);
  if (err) return {0, err};
  return {entryPage, Error()};
}

std::pair<Bytes, Error> CompositeHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                               PKFilter pkID) const {
  ChainWalk walk(h, entryPage, kMinEntryLen, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {Bytes(), err};
    if (p.id == 0) return {Bytes(), ErrNotFound};
    CompositeEntryPage entries(p);
    if (uint32_t i = entries.Find(indexKey, pkID); i < p.count) return {entries.IDAt(i), Error()};
  }
}

Error CompositeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  ChainWalk walk(h, entryPage, kMinEntryLen, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return err;
    if (p.id == 0) return ErrNotFound;
    CompositeEntryPage entries(p);
    uint32_t i = entries.Find(indexKey, pkID);
    if (i == p.count) continue;
    entries.Remove(i);
    return p.Save(h);
  }
}

Error CompositeHandler::Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t) const {
  return ErrNotFound;
}

}  // namespace vorn::index
