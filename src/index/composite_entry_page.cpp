#include "index/composite_entry_page.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace vorn::composepage {

int compareComposeKey(ByteView a, ByteView b) {
  size_t words = std::min(a.size(), b.size()) / 8;
  for (size_t w = 0; w < words; w++) {
    uint64_t x = util::LoadBE64(a, w * 8), y = util::LoadBE64(b, w * 8);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Bytes padKey(ByteView key, uint32_t keyPartLen) {
  Bytes k(keyPartLen, 0);
  std::copy_n(key.begin(), std::min<size_t>(key.size(), keyPartLen), k.begin());
  return k;
}

uint32_t lowerBound(std::span<const uint8_t> entries, uint32_t entryLen, uint32_t n, ByteView paddedKey) {
  uint32_t k = entryLen - pkIDLen;
  uint32_t left = 0, right = n;
  while (left < right) {
    uint32_t mid = left + (right - left) / 2;
    if (compareComposeKey(entries.subspan(mid * entryLen, k), paddedKey) < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left;
}

namespace {
bool usable(std::span<const uint8_t> window, uint32_t entryLen) {
  return entryLen > pkIDLen && window.size() >= entryLen;
}
}  // namespace

std::pair<uint32_t, Error> ComposeEntryPage::CreateDataPage(const HandleDb&, ByteView, ByteView) {
  return {0, errNoDataPages};
}

Error ComposeEntryPage::Insert(const HandleDb&, std::span<uint8_t> indexEntries, uint32_t entryLen,
                               uint32_t count, ByteView key, uint64_t pkID, ByteView) {
  if (entryLen <= pkIDLen || indexEntries.size() / entryLen < uint64_t{count} + 1) {
    return Error::New("compose index: no room for an entry");
  }
  uint32_t k = entryLen - pkIDLen;
  Bytes pk = padKey(key, k);
  uint32_t pos = lowerBound(indexEntries, entryLen, count, pk);
  uint8_t* base = indexEntries.data();
  std::memmove(base + (pos + 1) * entryLen, base + pos * entryLen, (count - pos) * entryLen);
  std::memcpy(base + pos * entryLen, pk.data(), k);
  util::StoreBE64(indexEntries, pos * entryLen + k, pkID);
  return Error();
}

std::pair<Bytes, bool> ComposeEntryPage::Search(const HandleDb&, std::span<const uint8_t> indexEntries,
                                                uint32_t entryLen, ByteView key) {
  if (!usable(indexEntries, entryLen)) return {Bytes(), false};
  uint32_t n = static_cast<uint32_t>(indexEntries.size() / entryLen), k = entryLen - pkIDLen;
  Bytes pk = padKey(key, k);
  uint32_t pos = lowerBound(indexEntries, entryLen, n, pk);
  if (pos == n || compareComposeKey(indexEntries.subspan(pos * entryLen, k), pk) != 0)
    return {Bytes(), false};
  auto id = indexEntries.subspan(pos * entryLen + k, pkIDLen);
  return {Bytes(id.begin(), id.end()), true};
}

Error ComposeEntryPage::Delete(const HandleDb&, std::span<uint8_t> indexEntries, uint32_t entryLen,
                               ByteView key) {
  if (!usable(indexEntries, entryLen)) return errRowNotFound;
  uint32_t n = static_cast<uint32_t>(indexEntries.size() / entryLen), k = entryLen - pkIDLen;
  Bytes pk = padKey(key, k);
  uint32_t pos = lowerBound(indexEntries, entryLen, n, pk);
  if (pos == n || compareComposeKey(indexEntries.subspan(pos * entryLen, k), pk) != 0) return errRowNotFound;
  uint8_t* base = indexEntries.data();
  std::memmove(base + pos * entryLen, base + (pos + 1) * entryLen, (n - pos - 1) * entryLen);
  std::memset(base + (n - 1) * entryLen, 0, entryLen);
  // The window lies in a page buffer whose Count sits countBackOffset bytes before it.
  std::span<uint8_t> countField(indexEntries.data() - countBackOffset, 4);
  util::StoreLE32(countField, 0, util::LoadLE32(countField, 0) - 1);
  return Error();
}

Error ComposeEntryPage::Update(const HandleDb&, std::span<uint8_t>, uint32_t, ByteView, uint64_t, ByteView) {
  return errNoUpdate;
}

}  // namespace vorn::composepage
