// Byte order, in one place.
//
// Every multi-byte integer the engine reads from or writes to a page, a row or a log
// goes through these helpers. Page headers, the header page, log metadata and catalog
// records are little-endian; keys, primary key ids, page ids inside entries, values in
// row bytes and the free-page link are big-endian. Callers check bounds against the
// page before calling; the helpers assert them in debug builds.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::util {

using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

template <typename T>
inline T LoadLE(ConstBytes b, size_t off) {
  assert(off + sizeof(T) <= b.size());
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(b[off + i]) << (8 * i);
  return v;
}

template <typename T>
inline void StoreLE(MutBytes b, size_t off, T v) {
  assert(off + sizeof(T) <= b.size());
  for (size_t i = 0; i < sizeof(T); i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
inline T LoadBE(ConstBytes b, size_t off) {
  assert(off + sizeof(T) <= b.size());
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v = static_cast<T>((v << 8) | b[off + i]);
  return v;
}

template <typename T>
inline void StoreBE(MutBytes b, size_t off, T v) {
  assert(off + sizeof(T) <= b.size());
  for (size_t i = 0; i < sizeof(T); i++) b[off + sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t LoadLE16(ConstBytes b, size_t off) { return LoadLE<uint16_t>(b, off); }
inline uint32_t LoadLE32(ConstBytes b, size_t off) { return LoadLE<uint32_t>(b, off); }
inline uint64_t LoadLE64(ConstBytes b, size_t off) { return LoadLE<uint64_t>(b, off); }
inline void StoreLE16(MutBytes b, size_t off, uint16_t v) { StoreLE<uint16_t>(b, off, v); }
inline void StoreLE32(MutBytes b, size_t off, uint32_t v) { StoreLE<uint32_t>(b, off, v); }
inline void StoreLE64(MutBytes b, size_t off, uint64_t v) { StoreLE<uint64_t>(b, off, v); }

inline uint16_t LoadBE16(ConstBytes b, size_t off) { return LoadBE<uint16_t>(b, off); }
inline uint32_t LoadBE32(ConstBytes b, size_t off) { return LoadBE<uint32_t>(b, off); }
inline uint64_t LoadBE64(ConstBytes b, size_t off) { return LoadBE<uint64_t>(b, off); }
inline void StoreBE16(MutBytes b, size_t off, uint16_t v) { StoreBE<uint16_t>(b, off, v); }
inline void StoreBE32(MutBytes b, size_t off, uint32_t v) { StoreBE<uint32_t>(b, off, v); }
inline void StoreBE64(MutBytes b, size_t off, uint64_t v) { StoreBE<uint64_t>(b, off, v); }

// The 40-bit little-endian field of a table record (its next row id): bytes off..off+4.
inline uint64_t LoadLE40(ConstBytes b, size_t off) { return LoadLE32(b, off) | uint64_t{b[off + 4]} << 32; }
inline void StoreLE40(MutBytes b, size_t off, uint64_t v) {
  StoreLE32(b, off, static_cast<uint32_t>(v));
  b[off + 4] = static_cast<uint8_t>(v >> 32);
}

// A new 8-byte buffer holding v big-endian: the form of primary key ids and 64-bit keys.
inline std::vector<uint8_t> EncodeBE64(uint64_t v) {
  std::vector<uint8_t> b(8);
  StoreBE64(b, 0, v);
  return b;
}

}  // namespace vorn::util
