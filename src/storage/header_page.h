// The header page: the first 4096 bytes of a database file.
//
// HeaderPage is the in-memory record; Marshal/Unmarshal convert it to and from its
// little-endian image. The allocator and the free list are operations of the record and
// change it in memory only: who writes the header, and when, is the caller's business.
//
// Free-page list: a last-in, first-out stack of trunk pages threaded through their bytes
// 0..3 (the id of the trunk below, big-endian, 0 ends the list), each holding a list of
// further free pages, its leaves. A trunk without leaves is all zeros past its link (the
// freed page of earlier versions). docs/file-format.md has the layout.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::core {

inline constexpr std::array<uint8_t, 4> HeaderMagic = {'V', 'O', 'R', 'N'};
inline constexpr uint32_t HeaderVersion = 1;
inline constexpr uint32_t FirstAllocatablePage = 2;  // page 1 is never handed out
inline constexpr size_t CommentSize = 512;
// The two header slots: the 4096-byte header page at offset 0 and the first 4096 bytes of
// page 1 (which the allocator never hands out). A checksummed slot carries SlotFormat
// SlotChecked, a sequence number and the CRC-32 of its own image; headers written by earlier
// versions carry SlotFormat 0 and live in slot 0 only.
inline constexpr int HeaderSlots = 2;
inline constexpr uint32_t SlotChecked = 1;
inline constexpr size_t HeaderChecksumOff = 848;
// GlobalFlags bit 0: every page of a checksummed type (storage/page_checksum.h) was
// written with its checksum mark, so a page read without one is damage. Set in the files
// this version creates and kept by every header written after; files created by earlier
// versions carry 0, and their pages without a mark are read unchecked.
inline constexpr uint64_t FlagEveryPageMarked = 1;


struct HeaderPage {
  std::array<uint8_t, 4> Magic{};
  uint32_t Version = 0;
  uint32_t PageSize = 0;
  uint32_t NextFreePage = 0;
  uint32_t TablePage = 0;
  uint32_t TableCount = 0;
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  uint32_t FreePageStart = 0;
  uint32_t FreePageCount = 0;
  uint64_t GlobalFlags = 0;
  uint32_t FirstWALPage = 0;
  uint32_t LastWALPage = 0;
  uint64_t NextTxnID = 0;
  std::array<uint8_t, 256> ExtConfig{};
  std::array<uint8_t, CommentSize> Comment{};
  // Set only in a header that names a pending log: the number of log pages from
  // FirstWALPage and the CRC-32 of their full images. A log that does not match is
  // incomplete (the power went while it was written) and belongs to no commit. Kept in
  // bytes 840..847, which older readers leave alone; 0 pages = no checksum.
  uint32_t LogPages = 0;
  uint32_t LogChecksum = 0;
  // 0 in headers of earlier versions; SlotChecked in a checksummed slot, whose image
  // carries its CRC-32 in bytes 848..851 (computed by Marshal). SlotSequence grows with
  // every slot written: the valid slot with the highest is the newest.
  uint32_t SlotFormat = 0;
  uint64_t SlotSequence = 0;

  // Writes the 4096-byte image into out (out.size() >= 4096; bytes past 4096 untouched).
  void Marshal(std::span<uint8_t> out) const;
  // Reads a record from a 4096-byte (or longer) image. No field is checked.
  static HeaderPage Unmarshal(std::span<const uint8_t> in);
  // Nil when magic, version and page size are ours; ErrNotVornFile otherwise.
  Error Validate() const;
  // Nil when the allocator, catalog and log fields are consistent with each other and
  // with a file of filePages whole pages (page ids below filePages can be read); a
  // corrupt-page error naming the first bad field otherwise.
  Error CheckFields(uint32_t filePages) const;
  // The header as the working state keeps it: no log named, no slot fields.
  HeaderPage Settled() const;

  // Makes pageID the top trunk of the free list. Its image, FreedPageImage(image,
  // FreePageStart), must be saved first, and only a successful save may be followed by
  // the push: the record then never names a page whose link is not stored. (Adding a leaf
  // to the top trunk is the page store's business: it rewrites the trunk.)
  void PushFree(uint32_t pageID);

  friend bool operator==(const HeaderPage&, const HeaderPage&) = default;
};

// The header of a new database, described by desc (at most 512 bytes), with the wall
// clock read once for CreateTime and once for ModifyTime.
std::pair<HeaderPage, Error> newHeader(std::string_view desc);

// True when a 4096-byte slot image is a checksummed slot whose checksum matches.
bool SlotChecksumOK(std::span<const uint8_t> image);

// Fills image with the image of a trunk without leaves whose link is next.
void FreedPageImage(page::PageSpan image, uint32_t next);

// Free-list trunk pages: link (0..3), leaf count (4..7), CRC-32 of the leaf list (8..11),
// zero (12..19), the leaves from 20 on; all big-endian, zero past the list.
inline constexpr uint32_t TrunkLeavesOff = 20;
inline constexpr uint32_t TrunkMaxLeaves = (page::PageSize - TrunkLeavesOff) / 4;

struct FreeTrunk {
  uint32_t link = 0;
  uint32_t count = 0;  // leaves
  uint32_t Leaf(page::ConstPageSpan image, uint32_t i) const;
};
// Fills image with the image of a trunk whose link is next and whose leaves are leaves
// (at most TrunkMaxLeaves), in that order.
void TrunkImage(page::PageSpan image, uint32_t next, std::span<const uint32_t> leaves);
// Reads the trunk image of page self of a file whose NextFreePage is nextFreePage; a
// corrupt-page error naming self when anything about it is damage (a link or leaf outside
// [2, nextFreePage) or naming self, a count above TrunkMaxLeaves, a leaf list whose CRC
// fails, bytes past the list that are not zero).
std::pair<FreeTrunk, Error> ParseFreeTrunk(page::ConstPageSpan image, uint32_t self, uint32_t nextFreePage);


}  // namespace vorn::core
