#include "platform/crc32.h"

#include <zlib.h>

#ifdef VORN_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>

namespace vorn::platform {

uint32_t Crc32(std::span<const uint8_t> data) { return Crc32Extend(static_cast<uint32_t>(::crc32(0L, Z_NULL, 0)), data); }

uint32_t Crc32Extend(uint32_t start, std::span<const uint8_t> data) {
  if (data.empty()) return start;
#ifdef VORN_HAVE_ISAL
  // ISA-L's reflected IEEE CRC-32 continues a checksum exactly as zlib's crc32() does.
  return crc32_gzip_refl(start, data.data(), data.size());
#else
  uLong crc = start;
  // zlib takes the length as uInt; feed large buffers in pieces.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = ::crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(crc);
#endif
}

}  // namespace vorn::platform
