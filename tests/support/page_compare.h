// Page images compared as the page structures see them: a commit stamps a checksum into
// bytes 1..3 of the pages it writes, so an image read back differs there from the one
// saved.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace vorn::test {

inline bool SameImage(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && a.size() >= 4 && a[0] == b[0] && std::equal(a.begin() + 4, a.end(), b.begin() + 4);
}

}  // namespace vorn::test
