/*
 * Turns the header record into fixed little-endian offsets and back, checks raw images and
 * records, and builds and parses the big-endian trunk pages of the free list. The header checks
 * build on each other: SlotChecksumOK judges raw bytes, Unmarshal copies without judging, and
 * Validate and CheckFields judge the resulting record. Marshal and Unmarshal share one set of
 * offsets, so a field moved in one must move in the other. ParseFreeTrunk likewise mirrors the
 * layout that TrunkImage and FreedPageImage write.
 */
#include "storage/header_page.h"

#include <algorithm>
#include <string>

#include "common/byte_order.h"
#include "platform/clock.h"
#include "platform/crc32.h"

namespace vorn::core {

using util::LoadLE32;
using util::LoadLE64;
using util::StoreLE32;
using util::StoreLE64;

void HeaderPage::Marshal(std::span<uint8_t> out) const {
  std::span<uint8_t> b = out.first(page::PageSize4K);
  // Clearing first gives bytes without a field a fixed value, so the checksum depends on the
  // record alone and not on what the buffer held before.
  std::fill(b.begin(), b.end(), 0);
  std::copy(Magic.begin(), Magic.end(), b.begin());
  StoreLE32(b, 4, Version);
  StoreLE32(b, 8, PageSize);
  StoreLE32(b, 12, NextFreePage);
  StoreLE32(b, 16, TablePage);
  StoreLE32(b, 20, TableCount);
  StoreLE64(b, 24, static_cast<uint64_t>(CreateTime));
  StoreLE64(b, 32, static_cast<uint64_t>(ModifyTime));
  StoreLE32(b, 40, FreePageStart);
  StoreLE32(b, 44, FreePageCount);
  StoreLE64(b, 48, GlobalFlags);
  StoreLE32(b, 56, FirstWALPage);
  StoreLE32(b, 60, LastWALPage);
  StoreLE64(b, 64, NextTxnID);
  std::copy(ExtConfig.begin(), ExtConfig.end(), b.begin() + 72);
  std::copy(Comment.begin(), Comment.end(), b.begin() + 328);
  StoreLE32(b, 840, LogPages);
  StoreLE32(b, 844, LogChecksum);
  StoreLE32(b, 852, SlotFormat);
  StoreLE64(b, 856, SlotSequence);
  // Must stay the last store: the CRC covers the whole 4096 bytes while its own four are still
  // zero.
  if (SlotFormat != 0) StoreLE32(b, HeaderChecksumOff, platform::Crc32(b));
}

bool SlotChecksumOK(std::span<const uint8_t> image) {
  if (image.size() < page::PageSize4K) return false;
  // The checksum field has to be zero again, as it was when Marshal computed the CRC, and the
  // caller's image is read-only.
  std::array<uint8_t, page::PageSize4K> copy{};
  std::copy_n(image.begin(), copy.size(), copy.begin());
  if (LoadLE32(copy, 852) != SlotChecked) return false;
  const uint32_t want = LoadLE32(copy, HeaderChecksumOff);
  StoreLE32(copy, HeaderChecksumOff, 0);
  return platform::Crc32(copy) == want;
}

HeaderPage HeaderPage::Unmarshal(std::span<const uint8_t> in) {
  std::span<const uint8_t> b = in.first(page::PageSize4K);
  HeaderPage h;
  std::copy(b.begin(), b.begin() + 4, h.Magic.begin());
  h.Version = LoadLE32(b, 4);
  h.PageSize = LoadLE32(b, 8);
  h.NextFreePage = LoadLE32(b, 12);
  h.TablePage = LoadLE32(b, 16);
  h.TableCount = LoadLE32(b, 20);
  h.CreateTime = static_cast<int64_t>(LoadLE64(b, 24));
  h.ModifyTime = static_cast<int64_t>(LoadLE64(b, 32));
  h.FreePageStart = LoadLE32(b, 40);
  h.FreePageCount = LoadLE32(b, 44);
  h.GlobalFlags = LoadLE64(b, 48);
  h.FirstWALPage = LoadLE32(b, 56);
  h.LastWALPage = LoadLE32(b, 60);
  h.NextTxnID = LoadLE64(b, 64);
  std::copy(b.begin() + 72, b.begin() + 328, h.ExtConfig.begin());
  std::copy(b.begin() + 328, b.begin() + 840, h.Comment.begin());
  h.LogPages = LoadLE32(b, 840);
  h.LogChecksum = LoadLE32(b, 844);
  // Bytes 848..851 are skipped: the record keeps no checksum, so a slot has to be verified on its
  // raw image.
  h.SlotFormat = LoadLE32(b, 852);
  h.SlotSequence = LoadLE64(b, 856);
  return h;
}

HeaderPage HeaderPage::Settled() const {
  // Headers that differ only in log and slot fields compare equal once settled.
  HeaderPage h = *this;
  h.FirstWALPage = h.LastWALPage = 0;
  h.LogPages = h.LogChecksum = 0;
  h.SlotFormat = 0;
  h.SlotSequence = 0;
  return h;
}

Error HeaderPage::CheckFields(uint32_t filePages) const {
  auto bad = [](const std::string& what) { return Error::Corrupt(0, "header " + what); };
  if (NextFreePage < FirstAllocatablePage) return bad("NextFreePage below the first page");
  // NextFreePage is an exclusive bound, so equality is fine: a file of 10 pages may have 10 here,
  // with ids 2..9 handed out.
  if (NextFreePage > filePages) {
    return bad("NextFreePage " + std::to_string(NextFreePage) + " lies past the end of the file (" +
               std::to_string(filePages) + " pages)");
  }
  // Relies on NextFreePage having been checked above; 0 means there is no such page.
  auto inRange = [this](uint32_t id) { return id == 0 || (id >= FirstAllocatablePage && id < NextFreePage); };
  if (!inRange(TablePage)) return bad("TablePage out of range");
  if (!inRange(FreePageStart)) return bad("FreePageStart out of range");
  if (FreePageCount >= NextFreePage) return bad("FreePageCount exceeds the allocated pages");
  if (FirstWALPage != 0) {
    // The log is bounded by the file and not by NextFreePage, so it may lie beyond the allocated
    // pages.
    if (LastWALPage < FirstWALPage || LastWALPage >= filePages) return bad("log pages out of range");
    // Computed in 64 bits so that a damaged count cannot wrap round to a match. A log from page 10
    // with 3 pages must end at 12.
    if (LogPages != 0 && uint64_t{FirstWALPage} + LogPages - 1 != LastWALPage) {
      return bad("log page count does not match the log's pages");
    }
  } else if (LastWALPage != 0 || LogPages != 0) {
    return bad("log fields set without a log");
  }
  return Error();
}

Error HeaderPage::Validate() const {
  if (Magic != HeaderMagic || Version != HeaderVersion || PageSize != page::PageSize) return ErrNotVornFile;
  return Error();
}

void FreedPageImage(page::PageSpan image, uint32_t next) {
  std::fill(image.begin(), image.end(), 0);
  util::StoreBE32(image, 0, next);
}

void TrunkImage(page::PageSpan image, uint32_t next, std::span<const uint32_t> leaves) {
  FreedPageImage(image, next);
  // Count and CRC stay zero here, which is the form ParseFreeTrunk demands of a trunk without
  // leaves.
  if (leaves.empty()) return;
  util::StoreBE32(image, 4, static_cast<uint32_t>(leaves.size()));
  for (size_t i = 0; i < leaves.size(); i++) util::StoreBE32(image, TrunkLeavesOff + 4 * i, leaves[i]);
  // Covers just the leaf bytes, so it follows the loop: 3 leaves give the CRC of bytes 20..31.
  util::StoreBE32(image, 8, platform::Crc32(image.subspan(TrunkLeavesOff, 4 * leaves.size())));
}

// Checks nothing: i must be below the count of a trunk that parsed without error.
uint32_t FreeTrunk::Leaf(page::ConstPageSpan image, uint32_t i) const {
  return util::LoadBE32(image, TrunkLeavesOff + 4 * i);
}

std::pair<FreeTrunk, Error> ParseFreeTrunk(page::ConstPageSpan image, uint32_t self, uint32_t nextFreePage) {
  FreeTrunk t;
  // Unlike the header's check, 0 is refused here; only the link may be 0, as the end of the list.
  auto inRange = [&](uint32_t id) { return id >= FirstAllocatablePage && id < nextFreePage && id != self; };
  t.link = util::LoadBE32(image, 0);
  if (t.link != 0 && !inRange(t.link)) return {t, Error::Corrupt(self, "free-list link out of range")};
  t.count = util::LoadBE32(image, 4);
  // Has to precede the computation of end, which it keeps from overflowing and inside the page. A
  // count of 3 gives end 32.
  if (t.count > TrunkMaxLeaves) return {t, Error::Corrupt(self, "free-list trunk counts too many leaves")};
  const uint32_t end = TrunkLeavesOff + 4 * t.count;
  const uint32_t crc = util::LoadBE32(image, 8);
  const bool rest = std::all_of(image.begin() + 12, image.begin() + TrunkLeavesOff, [](uint8_t b) { return b == 0; }) &&
                    std::all_of(image.begin() + end, image.end(), [](uint8_t b) { return b == 0; });
  if (!rest) return {t, Error::Corrupt(self, "free-list trunk with bytes past its leaves")};
  if (t.count == 0) {
    if (crc != 0) return {t, Error::Corrupt(self, "free-list trunk with bytes past its leaves")};
    return {t, Error()};
  }
  if (platform::Crc32(image.subspan(TrunkLeavesOff, end - TrunkLeavesOff)) != crc) {
    return {t, Error::Corrupt(self, "free-list trunk's leaf list fails its checksum")};
  }
  // A matching CRC shows the list is as it was written, not that its ids fit this file's
  // NextFreePage.
  for (uint32_t i = 0; i < t.count; i++) {
    if (!inRange(t.Leaf(image, i))) return {t, Error::Corrupt(self, "free-list leaf out of range")};
  }
  return {t, Error()};
}

void HeaderPage::PushFree(uint32_t pageID) {
  // The old head is overwritten, so from here on only the link stored in pageID's image leads to
  // the rest of the list.
  FreePageStart = pageID;
  FreePageCount++;
}

std::pair<HeaderPage, Error> newHeader(std::string_view desc) {
  // The limit counts bytes, not characters: 171 characters of three UTF-8 bytes make 513 and are
  // refused. A description of exactly 512 fills the field with no zero after it.
  if (desc.size() > CommentSize) {
    return {HeaderPage{}, Error::New("描述字符串长度 " + std::to_string(desc.size()) + " 超过最大限制 " +
                                     std::to_string(CommentSize))};
  }
  HeaderPage h;
  h.Magic = HeaderMagic;
  h.Version = HeaderVersion;
  h.PageSize = page::PageSize;
  h.NextFreePage = FirstAllocatablePage;
  h.GlobalFlags = FlagEveryPageMarked;
  std::copy(desc.begin(), desc.end(), h.Comment.begin());
  h.CreateTime = platform::NowNanos();
  h.ModifyTime = platform::NowNanos();
  return {h, Error()};
}

}  // namespace vorn::core
