// Small helpers shared by the catalogs and the row codec.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorn::util {

// The text of a fixed-width name field: its bytes up to, not including, the first zero
// byte, or all of them when none is zero. Table and index names are compared through it.
inline std::string BytesToString(std::span<const uint8_t> b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) n++;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// True when bit 7 of the byte is set: a catalog record with such a flag is absent, a
// field with such a type byte is hidden.
inline bool IsHighBitSet(uint8_t b) { return (b & 0x80) != 0; }

}  // namespace vorn::util
