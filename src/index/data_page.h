// Row data page: a 40-byte header followed by row slots appended back to back.
//
// On-disk layout (header integers little-endian, the two primary-key bounds big-endian):
//   0   1  Type, always 2 (DataIndex)          16  4  data end (PageHdr UseSize)
//   4   4  PageID                               20  4  slot count, deleted slots included
//   8   4  PrePage, 0                           24  8  smallest primary key appended
//   12  4  NextPage, 0 (data pages are not chained)   32  8  largest primary key appended
//   40  ... slots: a little-endian length word (bits 0..30 = L, bit 31 = deleted), then L bytes.
//
// A stored row starts with its 8-byte big-endian primary key id; the row bytes follow.
// Slots are only appended: a delete sets the flag, nothing is compacted or reused, so the
// slot count and the data end never decrease.
//
// Load rejects a page whose kind byte is not 2 or whose slots do not tile [40, data end)
// exactly, so every operation on an open page walks only bytes inside the page.
//
// Search aid (nothing of it is stored in the page): the walk that checks an image also
// notes whether every slot has one length L and whether the rows' primary keys (bytes
// 0..7) and their first fields (bytes 9..16, the time index's and the primary index's key)
// are each in non-decreasing byte order over the slots, deleted slots included. The page
// store keeps that note with the image, in its checked mark (see AidMark), until the image
// is replaced whole. A lookup by a sorted key on such an image finds slot i at 40 + i*(4+L)
// and halves the slots to the first with the key, then walks forward over the slots with
// that key to the first live match: the same row the walk finds. Appends, updates and
// deletes through this class keep the note true or drop the part they break.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::datapage {
using page::HandleDb;

inline constexpr uint32_t PageSize = page::PageSize;
inline constexpr uint32_t HdrSize = 40;
inline constexpr uint32_t DeletedFlag = 0x80000000;
// The longest stored row an empty page takes: a slot must end before the end of the page.
inline constexpr uint32_t MaxStoredRow = PageSize - HdrSize - 4 - 1;

// True when rows whose slots take `bytes` (each row's length and its 4-byte slot entry)
// fit one page.
inline bool SlotsFitPage(uint64_t bytes) { return HdrSize + bytes < PageSize; }

// Which cut near the middle by bytes a split tries first: the fewest rows whose bytes are
// at least half the total, or the most whose bytes are at most half (at least one row).
enum class SplitMiddle { LowerAtLeastHalf, LowerAtMostHalf };
// Where rows in order, of these lengths (more than a page takes, each fitting a page
// alone), are cut into pages, as the indices of the first row of each part after the
// first: the middle cut when both parts fit a page, else the cut nearest it that leaves
// both fitting, else, when there is none (a long row between short ones that filled the
// page), the cuts of filling pages in order, so that the rows go to three pages or more.
std::vector<size_t> SplitCuts(std::span<const uint32_t> rowLens, SplitMiddle middle);

// Absence of a row; the same value as ErrNotFound, so callers compare either.
inline const Error& errNotFound = ErrNotFound;
// A stored row that does not fit: longer than the slot it would replace, or longer than
// an empty page can take. Callers compare it by identity.
inline const Error errRowTooLarge = Error::Named("row too large, need heap overflow");

// Offset of the sorted field the search aid knows about: a stored row's first field, after
// the 8-byte primary key id and the version byte.
inline constexpr uint32_t SearchFieldOffset = 9;

// The checked mark of a data page image in the page store: 0 unchecked, page::DataIndex
// checked without a search aid, or kAidUniform with the sort bits: checked, every slot one
// length (the first slot's), and the keys whose bit is set in slot order.
namespace aid {
inline constexpr uint8_t kUniform = 0x80;
inline constexpr uint8_t kPKSorted = 0x10;     // bytes 0..7 non-decreasing
inline constexpr uint8_t kFieldSorted = 0x20;  // bytes SearchFieldOffset..+7 non-decreasing
static_assert(((kUniform | kPKSorted | kFieldSorted) & page::DataIndex) == 0, "a mark is not a page kind");
// True for a mark that says the image passed the data page's checks.
inline bool Checked(uint8_t mark) { return mark == page::DataIndex || (mark & kUniform) != 0; }
}  // namespace aid

// One open data page: a private copy of the page image (New, Load), or the page store's
// own image worked on in place (Open). Key arguments are byte buffers of which the first 8
// bytes are used; a key shorter than 8 bytes matches no row. The handle must outlive the
// page object.
//
// An in-place page reads the store's image without copying it and writes each change
// through at once, as a patch of the bytes it changes; Save has nothing left to do. It is
// valid only until somebody else calls a page function: open it, use it, drop it.
class DataPage {
 public:
  // A fresh, empty page with a new id from NewPage. Nothing reaches the file until Save.
  static std::unique_ptr<DataPage> New(const HandleDb& h);
  // Reads the page. The read error is passed up unchanged; a page that is not a well-formed
  // data page gives "corrupt page N: ...".
  static std::pair<std::unique_ptr<DataPage>, Error> Load(const HandleDb& h, uint32_t pageID);
  // As Load, but in place (see above). The checks run once per image: the store remembers
  // an image that passed them until it is replaced whole.
  // prefetchAt, prefetchLen: the bytes of the image the caller expects to read next (a
  // guess, say the slot a search will land on and its neighbour), whose cache lines are
  // fetched while the header is checked; prefetchAt 0 for none.
  // The page comes back by value: a lookup opens one per call and takes nothing from the heap.
  static std::pair<std::optional<DataPage>, Error> Open(const HandleDb& h, uint32_t pageID,
                                                        uint32_t prefetchAt = 0, uint32_t prefetchLen = 1);

  // Writes the data end and slot count into the image and saves it, returning the page
  // store's error. An in-place page is saved already.
  [[nodiscard]] Error Save();

  uint32_t PageID() const { return pageID_; }
  // Slots on the page, deleted ones included.
  uint32_t Count() const { return count_; }
  uint32_t DataEnd() const { return dataEnd_; }
  // Bounds of the primary keys appended so far (deletes and updates leave them as they are).
  uint64_t MinPK() const;
  uint64_t MaxPK() const;
  // True when a stored row of rowSize bytes does not fit; a slot ending exactly at the end
  // of the page counts as not fitting.
  bool IsFull(uint32_t rowSize) const;

  // Appends a stored row and widens the bounds. errRowTooLarge (page unchanged) when the
  // row does not fit. Does not save.
  Error AppendRow(ByteView storeRow);

  // Which row an operation wants: the first live row that every given key matches. pk is
  // compared with the row's first 8 bytes, field with as many bytes at fieldOffset as it
  // has (a time index's key may be longer than its 8-byte timestamp). A given key shorter
  // than 8 bytes matches no row. Every slot is walked, unless the search aid
  // (above) lets the slots with the key be found by halving.
  struct RowKey {
    std::optional<ByteView> pk;
    std::optional<ByteView> field;
    uint32_t fieldOffset = 0;

    static RowKey ByPK(ByteView pk) { return {pk, std::nullopt, 0}; }
    static RowKey ByField(ByteView field, uint32_t offset) { return {std::nullopt, field, offset}; }
  };

  // A copy of the wanted row.
  std::pair<Bytes, bool> FindRow(const RowKey& key) const;
  // Marks the wanted row deleted. errNotFound when no row matches; a failed in-place write
  // is returned. Does not save.
  Error DeleteRow(const RowKey& key, std::optional<uint64_t> fieldHigh = std::nullopt);
  // Overwrites the wanted row in place (a shorter row is followed by zeros; the slot keeps
  // its length) and saves. errRowTooLarge when the new row is longer than the slot,
  // errNotFound when no row matches; then nothing changes.
  Error UpdateRow(const RowKey& key, ByteView newStoreRow);
  // As FindRow, without a copy: the slot's offset (0 when no row matches) and the stored
  // row in the page image, valid until the page changes. For UpdateSlot and DeleteSlot.
  struct Slot {
    uint32_t offset = 0;
    ByteView row;
  };
  // fieldHigh: what the caller knows of the page, that no row's field is above it (the
  // time index's next entry begins there). It only steers the aided search of a field; a
  // wrong one costs probes, never the answer.
  Slot FindSlot(const RowKey& key, std::optional<uint64_t> fieldHigh = std::nullopt) const;
  // Overwrite / mark deleted the row of a slot FindSlot returned, as UpdateRow / DeleteRow.
  Error UpdateSlot(uint32_t offset, ByteView newStoreRow);
  Error DeleteSlot(uint32_t offset);

  // Drops every slot and the bounds, leaving an empty page with the same id (not saved);
  // a failed in-place write is returned.
  Error Clear();

  // True when no live row remains. After a delete through this page the walk starts at
  // the slot just deleted: rows mostly go oldest first, so a live one usually follows it.
  bool AllDeleted() const;
  // Calls fn with each live stored row in slot order until fn returns false.
  void ForEachRow(const std::function<bool(ByteView storedRow)>& fn) const;

  // The page image (the data end and slot count are written there by Save).
  page::ConstPageSpan Image() const { return page::ConstPageSpan(img(), PageSize); }
  // The image's checked mark as this page knows it (see aid::): what the page store
  // keeps for an in-place page, and what Save hands it for a private copy.
  uint8_t Mark() const { return mark_; }
  // As FindSlot, always by the walk (the model the aided search is tested against).
  Slot FindSlotByWalk(const RowKey& key) const;
  // The live rows at one end of the search field's order (bytes SearchFieldOffset..+7),
  // when the mark says the slots are in that order: fn gets each live row from the high end
  // (last) or the low end inward while its field's first `width` bytes (1..8) equal those of
  // the first live row met, so the page's first or last rows by that key prefix, every one
  // of them. False, with fn not called, when the order is not known (the caller walks the
  // page).
  bool VisitFieldEdge(bool last, uint32_t width, const std::function<void(ByteView storedRow)>& fn) const;
  // A run of whole slots of one length: byte offsets [first, end), slot length word
  // included in stride.
  struct SlotRun {
    uint32_t first, end, stride;
  };
  // The slots that may hold rows whose field's first `width` bytes (1..8), as a number
  // zero-padded to 8 bytes, lie in [lo, hi] (no hi: no upper end), when the mark says the
  // slots are in that field's order: a run of slots outside which no slot, live or
  // deleted, has such a field. Nullopt when the order is not known (every slot may).
  std::optional<SlotRun> FieldSlotSpan(uint64_t lo, std::optional<uint64_t> hi, uint32_t width) const;
  // As FindSlot by the aided search alone: nullopt when the aid does not apply to this key
  // on this image, where FindSlot would walk. For a caller that looks for several rows on
  // one page and walks it once for all of them rather than once for each.
  std::optional<Slot> FindSlotAided(const RowKey& key) const;

 private:
  DataPage(const HandleDb& h, uint32_t id, std::unique_ptr<page::PageBuf> buf, const uint8_t* view,
           uint32_t count, uint32_t dataEnd, uint8_t mark)
      : h_(h), pageID_(id), buf_(std::move(buf)), view_(view), count_(count), dataEnd_(dataEnd), mark_(mark) {}
  static std::pair<std::optional<DataPage>, Error> open(const HandleDb& h, uint32_t pageID, bool inPlace,
                                                        uint32_t prefetchAt, uint32_t prefetchLen);

  const uint8_t* img() const { return buf_ ? buf_->data() : view_; }
  // Writes bytes at off: into the private copy, or through to the store.
  Error put(uint32_t off, ByteView bytes);
  // The data end, slot count and key bounds, as stored in bytes 16..39.
  Error putHeader(uint64_t minPK, uint64_t maxPK);
  // Offset of the length word of the first live slot accepted by match, or 0 for none.
  // (A template, instantiated in datapage.cpp only, so that the matcher is inlined.)
  template <typename Match>
  uint32_t findSlot(const Match& match) const;
  Error markDeleted(uint32_t slotOff);
  // True when a live slot starts in [off, end); off must be a slot's offset. A length that
  // runs past the data end ends the walk, as it ends findSlot's.
  bool liveFrom(uint32_t off, uint32_t end) const;
  Error overwrite(uint32_t slotOff, ByteView newStoreRow);
  // The slot length every slot has when the mark says so and the header agrees, else 0.
  uint32_t uniformLen() const;
  // That length when the mark also says the slots are in the search field's order and a
  // slot holds the whole field, for a key prefix of `width` bytes (1..8); else 0.
  uint32_t fieldOrderLen(uint32_t width) const;
  // The aided search: the offset FindSlot would return, or nullopt when the aid does not
  // apply to this key on this image (then the walk answers).
  std::optional<Slot> findSorted(const RowKey& key, std::optional<uint64_t> fieldHigh) const;
  // Keeps the mark true for the image after a change: the new mark, handed to the page
  // store for an in-place page. It only ever drops claims (see setMark in data_page.cpp).
  void setMark(uint8_t mark);

  const HandleDb& h_;
  uint32_t pageID_;
  std::unique_ptr<page::PageBuf> buf_;  // the private copy; empty for an in-place page
  const uint8_t* view_;                 // the store's image, for an in-place page
  uint32_t count_;
  uint32_t dataEnd_;
  uint8_t mark_;  // the image's checked mark (aid::)
  uint32_t lastDeleted_ = 0;  // the slot DeleteSlot marked last, 0 for none
};

}  // namespace vorn::datapage
