// Heap pages (page kind HeapIndex) hold continuation segments of table schema areas.
// This system writes none, but it follows links into them when it reads a schema.
#pragma once

#include <cstdint>
#include <utility>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::core {

// A copy of one heap page: the 20-byte header followed by 16364 data bytes.
struct HeapPage {
  page::PageBuf Info{};
  page::HandleDb handle;

  // The whole page image as one buffer.
  page::PageSpan Get() { return page::PageSpan(Info); }
  page::ConstPageSpan Get() const { return page::ConstPageSpan(Info); }
  page::ConstPageHdr Hdr() const { return page::ConstPageHdr(std::span<const uint8_t>(Info)); }
};

// Reads page `pageID` into a new HeapPage. A read error is returned unchanged. The page
// kind is not checked here; readers that need a heap page check Hdr().Type().
std::pair<HeapPage, Error> LoadHeapPage(const page::HandleDb& h, uint32_t pageID);

}  // namespace vorn::core
