// The owner recorded in an index page (chain page or B+tree node): which chain or tree the
// page belongs to, so that a damaged link into another index's pages is noticed before the
// page is read as one's own or written.
//
// The 32-bit owner lies in IndexHead bytes no field uses: bits 0..23 in bytes 29..31 and
// bits 24..31 in byte 21. 0 means "no owner recorded" (pages written before the owner
// existed) and is accepted by every check. A chain's owner is its entry page; a tree's is
// the page of its first leaf (the tree's first page, which a root split does not change).
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_order.h"

namespace vorn::index {

inline uint32_t PageOwner(std::span<const uint8_t> page) {
  // The word at 28 without its first byte (IsLeaf) holds bits 0..23.
  return (util::LoadLE32(page, 28) >> 8) | (uint32_t{page[21]} << 24);
}

inline void SetPageOwner(std::span<uint8_t> page, uint32_t owner) {
  util::StoreLE32(page, 28, page[28] | (owner << 8));
  page[21] = static_cast<uint8_t>(owner >> 24);
}

}  // namespace vorn::index
