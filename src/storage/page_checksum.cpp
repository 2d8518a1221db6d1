#include "storage/page_checksum.h"

#include <array>

#include "common/byte_order.h"
#include "platform/crc32.h"

namespace vorn::page {
namespace {

// The CRC-32 of the page with bytes 1..3 read as zero.
uint32_t zeroedCRC(std::span<const uint8_t> page) {
  static constexpr std::array<uint8_t, 3> zeros{};
  uint32_t crc = platform::Crc32(page.first(1));
  crc = platform::Crc32Extend(crc, zeros);
  return platform::Crc32Extend(crc, page.subspan(4));
}

uint16_t checksumOf(std::span<const uint8_t> page) { return static_cast<uint16_t>(zeroedCRC(page) & 0xFFFF); }

}  // namespace

uint32_t ImageChecksum(std::span<const uint8_t> page) {
  return platform::Crc32Extend(zeroedCRC(page), page.subspan(1, 3));
}

uint32_t StampChecksum(PageSpan page) {
  const uint32_t crc = zeroedCRC(page);
  if (CarriesChecksum(page[0])) {
    page[1] = ChecksumMark;
    // A CRC of 0x12345678 puts 0x78 in byte 2 and 0x56 in byte 3.
    util::StoreLE16(page, 2, static_cast<uint16_t>(crc & 0xFFFF));
  }
  // Must follow the stores above, so that the continuation covers the new mark and checksum.
  return platform::Crc32Extend(crc, std::span<const uint8_t>(page).subspan(1, 3));
}

Error VerifyChecksum(uint32_t pageID, ConstPageSpan page, bool markRequired) {
  if (!CarriesChecksum(page[0])) return Error();
  if (page[1] == 0) {
    // A page of an earlier version: bytes 1..3 are all zero. A file without such pages
    // has none: the mark was lost with the checksum.
    if (page[2] != 0 || page[3] != 0) return Error::Corrupt(pageID, "page checksum without its mark");
    if (markRequired) return Error::Corrupt(pageID, "page without its checksum mark");
    return Error();
  }
  if (page[1] != ChecksumMark) return Error::Corrupt(pageID, "unknown page checksum mark");
  if (util::LoadLE16(page, 2) != checksumOf(page)) return Error::Corrupt(pageID, "page checksum fails");
  return Error();
}

}  // namespace vorn::page
