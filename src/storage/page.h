// Page kinds, index kinds, the common page headers and the page handle.
//
// Every page after the 4096-byte file header is PageSize bytes and starts with the
// 20-byte PageHdr; index pages extend it to the 32-byte IndexHead. Both are views laid
// over a page buffer: header fields are read and written in place, little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "vorn/types.h"
#include "common/byte_order.h"

namespace vorn::page {

inline constexpr uint32_t PageSize = 16384;
inline constexpr uint32_t PageSize4K = 4096;  // the file header page
inline constexpr uint32_t PageHdrSize = 20;
inline constexpr uint32_t IndexHeadSize = 32;
inline constexpr uint32_t IndexPageSize = PageSize;

using PageBuf = std::array<uint8_t, PageSize>;
using PageSpan = std::span<uint8_t, PageSize>;
using ConstPageSpan = std::span<const uint8_t, PageSize>;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// What a page holds (byte 0 of every page).
enum PageType : uint8_t {
  TableIndex = 1,        // table catalog page
  DataIndex = 2,         // row data page
  HeapIndex = 3,         // heap page (schema continuations)
  IndexMetaIndex = 4,    // index catalog page of one table
  IndexDataIndex = 5,    // B+tree node or index chain page
  DataOverflowPage = 6,  // reserved; never written
  WALIndex = 7,          // write-ahead log page
};

// Bytes 0..19 of every page, viewed in place. T is uint8_t (writable) or const uint8_t.
template <typename T>
class BasicPageHdr {
 public:
  explicit BasicPageHdr(std::span<T> page) : b_(page) {}
  uint8_t Type() const { return b_[0]; }
  uint32_t PageID() const { return util::LoadLE32(b_, 4); }
  uint32_t PrePage() const { return util::LoadLE32(b_, 8); }
  uint32_t NextPage() const { return util::LoadLE32(b_, 12); }
  uint32_t UseSize() const { return util::LoadLE32(b_, 16); }
  void SetType(uint8_t v) const { b_[0] = v; }
  void SetPageID(uint32_t v) const { util::StoreLE32(b_, 4, v); }
  void SetPrePage(uint32_t v) const { util::StoreLE32(b_, 8, v); }
  void SetNextPage(uint32_t v) const { util::StoreLE32(b_, 12, v); }
  void SetUseSize(uint32_t v) const { util::StoreLE32(b_, 16, v); }

 protected:
  std::span<T> b_;
};
using PageHdr = BasicPageHdr<uint8_t>;
using ConstPageHdr = BasicPageHdr<const uint8_t>;

// Bytes 0..31 of an index page (B+tree node or chain page), viewed in place.
template <typename T>
class BasicIndexHead : public BasicPageHdr<T> {
 public:
  using BasicPageHdr<T>::BasicPageHdr;
  uint8_t IndexType() const { return this->b_[20]; }
  uint16_t EntryLen() const { return util::LoadLE16(this->b_, 22); }
  uint32_t Count() const { return util::LoadLE32(this->b_, 24); }
  uint8_t IsLeaf() const { return this->b_[28]; }
  void SetIndexType(uint8_t v) const { this->b_[20] = v; }
  void SetEntryLen(uint16_t v) const { util::StoreLE16(this->b_, 22, v); }
  void SetCount(uint32_t v) const { util::StoreLE32(this->b_, 24, v); }
  void SetIsLeaf(uint8_t v) const { this->b_[28] = v; }
};
using IndexHead = BasicIndexHead<uint8_t>;
using ConstIndexHead = BasicIndexHead<const uint8_t>;

// A page's current image seen in place (see HandleDb::ViewPage).
struct PageView {
  const uint8_t* data = nullptr;  // PageSize bytes
  uint8_t checkedAs = 0;          // the page kind whose checks this image passed; 0: unchecked
};

// The page functions through which every page structure reaches storage.
//   NewPage     allocates a page id; the caller saves the first image with SavePage.
//   FreePage    puts a page on the free list (its image is no longer read; NewPage hands
//               it out again as zeros).
//   SavePage    stores a copy of the buffer as the page's new image (dirty until commit).
//   ReadPage    fills the buffer with the page's current image, uncommitted saves included.
// In-place access, for the hot paths that touch a few bytes of a page:
//   ViewPage    the current image without a copy. The pointer is valid only until the next
//               call of any of these functions (MarkChecked aside).
//   PatchPage   writes bytes at an offset into the current image (dirty until commit; a
//               statement's undo keeps only the bytes replaced) and returns the image after
//               it, as ViewPage. The image keeps its checked mark, so only a page structure's
//               own operations, which keep their page well formed, patch it.
//   MarkChecked remembers that the current image passed the checks of a page kind, so that
//               its next reader may skip them; an image saved whole or read from the file
//               starts unchecked.
struct HandleDb {
  std::function<uint32_t()> NewPage;
  std::function<void(uint32_t)> FreePage;
  std::function<Error(uint32_t, ConstPageSpan)> SavePage;
  std::function<Error(uint32_t, PageSpan)> ReadPage;
  std::function<std::pair<PageView, Error>(uint32_t)> ViewPage;
  std::function<std::pair<PageView, Error>(uint32_t, uint32_t, std::span<const uint8_t>)> PatchPage;
  std::function<void(uint32_t, uint8_t)> MarkChecked;
  // A hint, for a lookup that knows which page it views next before it gets there: when
  // the page is cached, its header's line and the lines of bytes [at, at + len) start
  // their way to the processor's caches. Nothing is read from the file and nothing
  // changes; an id out of range or a page not cached is ignored. May be empty.
  std::function<void(uint32_t, uint32_t, uint32_t)> ExpectView;
};

}  // namespace vorn::page
