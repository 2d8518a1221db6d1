#include "index/composite_handler.h"

#include <algorithm>

#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "common/byte_order.h"

namespace vorn::index {

using composepage::compareComposeKey;
using composepage::padKey;
using composepage::pkIDLen;

namespace {

// A composite entry holds at least one key byte and the 8-byte id.
constexpr uint32_t kMinEntryLen = pkIDLen + 1;

// Position of the entry (key, pkID) on page p, or p.count when absent.
uint32_t findExact(const ChainPage& p, ByteView key, ByteView pkBE) {
  uint32_t k = p.entryLen - pkIDLen;
  Bytes pk = padKey(key, k);
  for (uint32_t i = composepage::lowerBound(p.Entries(), p.entryLen, p.count, pk); i < p.count; i++) {
    auto e = p.Entry(i);
    if (compareComposeKey(e.first(k), pk) != 0) break;
    if (std::equal(pkBE.begin(), pkBE.end(), e.begin() + k)) return i;
  }
  return p.count;
}

}  // namespace

std::unique_ptr<IDateEntry> ComposeChainHandler::getDataEntry() const {
  return std::make_unique<composepage::ComposeEntryPage>();
}

std::unique_ptr<IDateEntry> ComposeEntry::DataEntry() const {
  return std::make_unique<composepage::ComposeEntryPage>();
}

std::pair<uint32_t, Error> ComposeChainHandler::Insert(const HandleDb& h, uint32_t& entryPage,
                                                       ByteView indexKey, uint64_t pkID, ByteView rowData) {
  auto ops = getDataEntry();
  ChainWalk walk(h, entryPage, kMinEntryLen);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return {0, err};
    if (p.id == 0) break;
    if (!p.HasRoom()) continue;
    auto window = std::span<uint8_t>(*p.buf).subspan(32, (p.count + 1) * p.entryLen);
    if (Error ierr = ops->Insert(h, window, p.entryLen, p.count, indexKey, pkID, rowData)) return {0, ierr};
    p.count++;
    p.Save(h);
    return {entryPage, Error()};
  }
  uint32_t keyPart = std::max<uint32_t>(composepage::MinKeyPart, static_cast<uint32_t>(indexKey.size()));
  if (keyPart + pkIDLen > ChainEntryRoom) return {0, Error::New("compose index: key too long")};
  Bytes entry = padKey(indexKey, keyPart + pkIDLen);
  util::StoreBE64(entry, keyPart, pkID);
  auto [id, err] = writeToNewIndexPage(h, entryPage, entry, walk.Last());
  if (err) return {0, err};
  return {entryPage, Error()};
}

std::pair<Bytes, bool> ComposeChainHandler::Search(const HandleDb& h, uint32_t entryPage, ByteView indexKey) {
  auto ops = getDataEntry();
  ChainWalk walk(h, entryPage, kMinEntryLen);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err || p.id == 0) return {Bytes(), false};
    auto res = ops->Search(h, p.Entries(), p.entryLen, indexKey);
    if (res.second) return res;
  }
}

Error ComposeChainHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey) {
  auto ops = getDataEntry();
  ChainWalk walk(h, entryPage, kMinEntryLen);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return err;
    if (p.id == 0) return ErrNotFound;
    if (p.count == 0) continue;
    if (!ops->Delete(h, p.Entries(), p.entryLen, indexKey)) {
      p.count--;
      p.Save(h);
      return Error();
    }
  }
}

Error ComposeChainHandler::Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t) {
  return ErrNotFound;
}

std::pair<Bytes, bool> ComposeChainHandler::SearchEntry(const HandleDb& h, uint32_t entryPage,
                                                        ByteView indexKey, uint64_t pkID) {
  Bytes pk = util::EncodeBE64(pkID);
  ChainWalk walk(h, entryPage, kMinEntryLen);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err || p.id == 0) return {Bytes(), false};
    if (findExact(p, indexKey, pk) < p.count) return {pk, true};
  }
}

Error ComposeChainHandler::DeleteEntry(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                       uint64_t pkID) {
  Bytes pk = util::EncodeBE64(pkID);
  ChainWalk walk(h, entryPage, kMinEntryLen);
  for (;;) {
    auto [p, err] = walk.Next();
    if (err) return err;
    if (p.id == 0) return ErrNotFound;
    uint32_t i = findExact(p, indexKey, pk);
    if (i == p.count) continue;
    uint8_t* base = p.buf->data() + 32;
    const uint32_t el = p.entryLen;
    std::copy(base + (i + 1) * el, base + p.count * el, base + i * el);
    std::fill(base + (p.count - 1) * el, base + p.count * el, 0);
    p.count--;
    p.Save(h);
    return Error();
  }
}

}  // namespace vorn::index
