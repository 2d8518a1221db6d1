// CRC-32 with the IEEE 802.3 polynomial in its reflected form (initial value and final
// inversion all ones), the checksum of every log entry and page: zlib's crc32(), computed
// by ISA-L where the build found it (the same values either way).
#pragma once

#include <cstdint>
#include <span>

namespace vorn::platform {

uint32_t Crc32(std::span<const uint8_t> data);
// Continues a checksum over more bytes: Crc32Extend(Crc32(a), b) == Crc32(a followed by b).
uint32_t Crc32Extend(uint32_t crc, std::span<const uint8_t> data);

}  // namespace vorn::platform
