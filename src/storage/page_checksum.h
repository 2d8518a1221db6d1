// Page checksums: every page the engine writes with a page type (catalog, data, heap,
// index catalog, index pages) carries a 16-bit checksum of its whole image in bytes 2..3
// of its header, marked by byte 1; the page file checks it whenever it reads the page
// from disk, so a page whose bytes changed on disk is reported as corrupt the first time
// it is read. Pages of earlier versions carry 0 in byte 1 and are read unchecked; log
// pages (their own checksums) and free-list trunks (bytes 0..3 are the free-list link)
// carry none. The layout is in docs/file-format.md.
#pragma once

#include <cstdint>

#include "storage/page.h"
#include "vorn/errors.h"

namespace vorn::page {

// Byte 1 of a page whose bytes 2..3 hold its checksum.
inline constexpr uint8_t ChecksumMark = 0x5C;

// True for the page types that carry a checksum.
inline bool CarriesChecksum(uint8_t type) { return type >= TableIndex && type <= IndexDataIndex; }

// The CRC-32 a log's checksum entry carries for a page written home before its commit
// point: over the image with bytes 1..3 read as zero, continued over bytes 1..3.
uint32_t ImageChecksum(std::span<const uint8_t> page);
// Sets bytes 1..3 of a page of a checksummed type (other pages are left alone) and returns
// ImageChecksum of the result, both from one pass over the page.
uint32_t StampChecksum(PageSpan page);
// Nil for a page whose checksum holds, or that carries none; Error::Corrupt(pageID, ...)
// for one whose checksum fails or whose mark is unknown, and, when markRequired (a file
// whose every page was written with its mark), for a page of a checksummed type without
// its mark.
Error VerifyChecksum(uint32_t pageID, ConstPageSpan page, bool markRequired = false);

}  // namespace vorn::page
