// Small helpers shared by the catalogs and the row codec.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// A scratch buffer of n bytes, on the stack when n is at most N (a row of the usual
// size), on the heap otherwise: for the hot paths that assemble a few bytes per call.
template <size_t N>
class ScratchBytes {
 public:
  explicit ScratchBytes(size_t n) : n_(n) {
    if (n > N) large_.resize(n);
  }
  ScratchBytes(const ScratchBytes&) = delete;
  ScratchBytes& operator=(const ScratchBytes&) = delete;
  std::span<uint8_t> Span() { return n_ > N ? std::span<uint8_t>(large_) : std::span<uint8_t>(small_).first(n_); }

 private:
  size_t n_;
  std::array<uint8_t, N> small_;
  std::vector<uint8_t> large_;
};

}  // namespace vorn::util
