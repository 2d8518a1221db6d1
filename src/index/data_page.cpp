#include "index/data_page.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/bytes.h"
#include "index/key_search.h"

namespace vorn::datapage {

namespace {

constexpr uint32_t kDataEndOff = 16;
constexpr uint32_t kCountOff = 20;
constexpr uint32_t kMinOff = 24;
constexpr uint32_t kMaxOff = 32;

// Results of a slot matcher.
constexpr int kMatch = 0;
constexpr int kSkip = 1;
constexpr int kStop = -1;

bool keyUsable(ByteView key) { return key.size() >= 8; }

// The aid a page whose slots are all len bytes long can claim before any order is seen.
uint8_t aidFor(uint32_t len) {
  return static_cast<uint8_t>(aid::kUniform | (len >= 8 ? aid::kPKSorted : 0) |
                              (len >= SearchFieldOffset + 8 ? aid::kFieldSorted : 0));
}

// The aid once the row `next` follows the row `prev` (both as long as the page's slots):
// a sort bit stays while the key of next is not below the key of prev.
uint8_t keepOrder(uint8_t mark, const uint8_t* prev, const uint8_t* next) {
  if ((mark & aid::kPKSorted) && std::memcmp(next, prev, 8) < 0) mark &= ~aid::kPKSorted;
  if ((mark & aid::kFieldSorted) && std::memcmp(next + SearchFieldOffset, prev + SearchFieldOffset, 8) < 0) {
    mark &= ~aid::kFieldSorted;
  }
  return mark;
}

bool pkEquals(ByteView row, ByteView key) {
  return row.size() >= 8 && std::memcmp(row.data(), key.data(), 8) == 0;
}

// Every byte of the key: a time index's key may be longer than its 8-byte timestamp, and
// rows of one timestamp may differ further on.
bool indexKeyEquals(ByteView row, ByteView key, uint32_t storedOffset) {
  return uint64_t{storedOffset} + key.size() <= row.size() &&
         std::memcmp(row.data() + storedOffset, key.data(), key.size()) == 0;
}

}  // namespace

std::unique_ptr<DataPage> DataPage::New(const HandleDb& h) {
  uint32_t id = h.NewPage();
  auto buf = std::make_unique<page::PageBuf>();
  buf->fill(0);
  page::PageHdr hdr(*buf);
  hdr.SetType(page::DataIndex);
  hdr.SetPageID(id);
  hdr.SetUseSize(HdrSize);
  return std::unique_ptr<DataPage>(new DataPage(h, id, std::move(buf), nullptr, 0, HdrSize, aidFor(SearchFieldOffset + 8)));
}

std::pair<std::unique_ptr<DataPage>, Error> DataPage::Load(const HandleDb& h, uint32_t pageID) {
  auto [p, err] = open(h, pageID, false, 0, 0);
  if (err) return {nullptr, err};
  return {std::make_unique<DataPage>(std::move(*p)), Error()};
}

std::pair<std::optional<DataPage>, Error> DataPage::Open(const HandleDb& h, uint32_t pageID, uint32_t prefetchAt,
                                                           uint32_t prefetchLen) {
  return open(h, pageID, true, prefetchAt, prefetchLen);
}

std::pair<std::optional<DataPage>, Error> DataPage::open(const HandleDb& h, uint32_t pageID, bool inPlace,
                                                           uint32_t prefetchAt, uint32_t prefetchLen) {
  auto [view, err] = h.ViewPage(pageID);
  if (err) return {std::nullopt, err};
  // The likely cache misses of a lookup, the header and the slots searched, overlap.
  if (prefetchAt > 0 && prefetchAt < PageSize) {
    const uint32_t end = std::min(PageSize, prefetchAt + std::max<uint32_t>(prefetchLen, 1));
    for (uint32_t at = prefetchAt & ~63u; at < end; at += 64) __builtin_prefetch(view.data + at);
  }
  page::ConstPageSpan img(view.data, PageSize);
  page::ConstPageHdr hdr(img);
  if (hdr.Type() != page::DataIndex) return {std::nullopt, Error::Corrupt(pageID, "not a row data page")};
  // A page written where another belongs (a misdirected write) keeps a checksum that holds.
  if (hdr.PageID() != pageID) return {std::nullopt, Error::Corrupt(pageID, "data page carries another page id")};
  uint32_t dataEnd = hdr.UseSize();
  uint32_t count = util::LoadLE32(img, kCountOff);
  if (dataEnd < HdrSize || dataEnd > PageSize)
    return {std::nullopt, Error::Corrupt(pageID, "data end out of range")};
  // Every slot takes at least its 4-byte length word, which bounds the walk below.
  if (count > (dataEnd - HdrSize) / 4) return {std::nullopt, Error::Corrupt(pageID, "slot count too large")};
  // The slots must tile [HdrSize, data end) exactly. An image that passed once keeps its
  // mark while only this class's own operations change it, and they keep the tiling. The
  // same walk notes the search aid: one slot length, keys in order.
  uint8_t mark = view.checkedAs;
  if (!aid::Checked(mark)) {
    uint32_t off = HdrSize;
    uint32_t firstLen = 0;
    uint8_t sorted = aid::kUniform | aid::kPKSorted | aid::kFieldSorted;
    for (uint32_t i = 0; i < count; i++) {
      uint32_t len = util::LoadLE32(img, off) & ~DeletedFlag;
      if (len > dataEnd - off - 4) return {std::nullopt, Error::Corrupt(pageID, "row slot runs past the data end")};
      if (i == 0) {
        firstLen = len;
        sorted &= aidFor(len);
      } else if (len != firstLen) {
        sorted = 0;
      } else if (sorted != 0) {
        sorted = keepOrder(sorted, img.data() + off - len, img.data() + off + 4);
      }
      off += 4 + len;
      if (i + 1 < count && dataEnd - off < 4) {
        return {std::nullopt, Error::Corrupt(pageID, "row slot runs past the data end")};
      }
    }
    if (off != dataEnd) return {std::nullopt, Error::Corrupt(pageID, "row slots do not reach the data end")};
    mark = (sorted & (aid::kPKSorted | aid::kFieldSorted)) != 0 ? sorted : uint8_t{page::DataIndex};
    h.MarkChecked(pageID, mark);
  }
  std::unique_ptr<page::PageBuf> buf;
  if (!inPlace) {
    buf = std::make_unique_for_overwrite<page::PageBuf>();
    std::copy(img.begin(), img.end(), buf->begin());
  }
  return {DataPage(h, pageID, std::move(buf), inPlace ? view.data : nullptr, count, dataEnd, mark), Error()};
}

Error DataPage::put(uint32_t off, ByteView bytes) {
  if (buf_) {
    std::copy(bytes.begin(), bytes.end(), buf_->begin() + off);
    return Error();
  }
  // The image may move with any page call: keep the one the patch returns.
  auto [view, err] = h_.PatchPage(pageID_, off, bytes);
  if (err) return err;
  view_ = view.data;
  return Error();
}

Error DataPage::putHeader(uint64_t minPK, uint64_t maxPK) {
  uint8_t hdr[kMaxOff + 8 - kDataEndOff];
  std::span<uint8_t> b(hdr);
  util::StoreLE32(b, kDataEndOff - kDataEndOff, dataEnd_);
  util::StoreLE32(b, kCountOff - kDataEndOff, count_);
  util::StoreBE64(b, kMinOff - kDataEndOff, minPK);
  util::StoreBE64(b, kMaxOff - kDataEndOff, maxPK);
  return put(kDataEndOff, b);
}

Error DataPage::Save() {
  if (!buf_) return Error();
  util::StoreLE32(*buf_, kDataEndOff, dataEnd_);
  util::StoreLE32(*buf_, kCountOff, count_);
  if (Error err = h_.SavePage(pageID_, *buf_)) return err;
  // The image saved is this page's own, checked when loaded and changed only by the
  // operations here: its mark goes with it, so the next reader need not walk it again.
  h_.MarkChecked(pageID_, mark_);
  return Error();
}

// Who may claim what: a private copy reaches the store only whole, through Save, so its
// mark may gain claims (an empty copy takes the aid of its first row). An in-place page's
// mark stays in the store while a statement's undo may put back any earlier image of the
// statement, so it only ever loses claims: every earlier image satisfied the mark it had
// then, which claimed at least as much.
void DataPage::setMark(uint8_t mark) {
  // One length without any order helps no search: such an image is just checked.
  if ((mark & (aid::kPKSorted | aid::kFieldSorted)) == 0) mark = page::DataIndex;
  if (mark == mark_) return;
  mark_ = mark;
  if (!buf_) h_.MarkChecked(pageID_, mark);
}

uint32_t DataPage::uniformLen() const {
  if ((mark_ & aid::kUniform) == 0 || count_ == 0) return 0;
  const uint32_t len = util::LoadLE32(Image(), HdrSize) & ~DeletedFlag;
  // The header must agree with one length for every slot; an image that does not is walked.
  if (uint64_t{HdrSize} + uint64_t{count_} * (4 + uint64_t{len}) != dataEnd_) return 0;
  return len;
}

uint64_t DataPage::MinPK() const { return util::LoadBE64(Image(), kMinOff); }
uint64_t DataPage::MaxPK() const { return util::LoadBE64(Image(), kMaxOff); }

bool DataPage::IsFull(uint32_t rowSize) const { return uint64_t{dataEnd_} + 4 + rowSize >= PageSize; }

Error DataPage::AppendRow(ByteView storeRow) {
  if (storeRow.size() > MaxStoredRow || IsFull(static_cast<uint32_t>(storeRow.size()))) return errRowTooLarge;
  auto len = static_cast<uint32_t>(storeRow.size());
  uint64_t minPK = MinPK(), maxPK = MaxPK();
  if (storeRow.size() >= 8) {
    uint64_t pk = util::LoadBE64(storeRow, 0);
    minPK = count_ == 0 ? pk : std::min(minPK, pk);
    maxPK = count_ == 0 ? pk : std::max(maxPK, pk);
  }
  // What the aid can still claim with this row after the last one.
  uint8_t mark = mark_;
  if (count_ == 0) {
    if (buf_) {
      mark = aidFor(len);
    } else if (mark_ & aid::kUniform) {
      mark = static_cast<uint8_t>(mark_ & aidFor(len));
    }
  } else if (mark_ & aid::kUniform) {
    const uint32_t slotLen = uniformLen();
    mark = slotLen != len || slotLen == 0 ? uint8_t{page::DataIndex}
                                          : keepOrder(mark_, img() + dataEnd_ - len, storeRow.data());
  }
  // The slot goes out as one write.
  util::ScratchBytes<256> buf(4 + len);
  std::span<uint8_t> slot = buf.Span();
  util::StoreLE32(slot, 0, len);
  std::copy(storeRow.begin(), storeRow.end(), slot.begin() + 4);
  if (Error err = put(dataEnd_, slot)) return err;
  dataEnd_ += 4 + len;
  count_++;
  if (Error err = putHeader(minPK, maxPK)) return err;
  setMark(mark);
  return Error();
}

// The slot walk: at most count_ slots, each checked against the data end (an open page is
// well formed, but the walk never trusts that).
template <typename Match>
uint32_t DataPage::findSlot(const Match& match) const {
  uint32_t off = HdrSize;
  for (uint32_t i = 0; i < count_; i++) {
    if (dataEnd_ < 4 || off > dataEnd_ - 4) return 0;
    uint32_t word = util::LoadLE32(Image(), off);
    uint32_t len = word & ~DeletedFlag;
    if (len > dataEnd_ - off - 4) return 0;
    if ((word & DeletedFlag) == 0) {
      int r = match(ByteView(img() + off + 4, len));
      if (r == kMatch) return off;
      if (r == kStop) return 0;
    }
    off += 4 + len;
  }
  return 0;
}

namespace {

bool keysUsable(const DataPage::RowKey& k) {
  return (!k.pk || keyUsable(*k.pk)) && (!k.field || keyUsable(*k.field));
}

bool rowMatches(ByteView row, const DataPage::RowKey& k) {
  if (k.pk && !pkEquals(row, *k.pk)) return false;
  return !k.field || indexKeyEquals(row, *k.field, k.fieldOffset);
}

// A slot offset handed back by a caller: its length word must lie before the data end.
bool slotInRange(uint32_t offset, uint32_t dataEnd) { return offset >= HdrSize && offset + 4 <= dataEnd; }

}  // namespace

std::optional<DataPage::Slot> DataPage::findSorted(const RowKey& key, std::optional<uint64_t> fieldHigh) const {
  if ((mark_ & aid::kUniform) == 0) return std::nullopt;
  if (count_ == 0) return Slot{};
  uint32_t at = 0;
  ByteView want;
  if (key.field && key.fieldOffset == SearchFieldOffset && (mark_ & aid::kFieldSorted)) {
    at = SearchFieldOffset;
    want = *key.field;
  } else if (key.pk && (mark_ & aid::kPKSorted)) {
    want = *key.pk;
  } else {
    return std::nullopt;
  }
  const uint32_t len = uniformLen();
  if (len < at + 8) return std::nullopt;
  const uint32_t stride = 4 + len;
  const uint8_t* const first = img() + HdrSize;
  auto keyAt = [&](uint32_t i) { return first + size_t{i} * stride + 4 + at; };
  // The first slot whose key is not below the wanted one, then the slots with that key
  // in slot order: the first live one that matches every given key is the walk's answer.
  // Keys compare as big-endian numbers (the same order as their bytes). Timestamps spread
  // evenly over a page, so a guess by interpolation comes near the slot at once (one or two
  // cache lines of the page instead of halving's dozen; see key_search.h).
  auto keyAtNum = [&](uint32_t i) { return util::LoadBE64(ByteView(keyAt(i), 8), 0); };
  const uint64_t t = util::LoadBE64(want, 0);
  // The first slot's key shares the header's cache line; the top of the range is the
  // caller's bound when it has one (the next chain entry's begin), else the last slot's key.
  const uint64_t top = at == SearchFieldOffset && fieldHigh ? *fieldHigh : keyAtNum(count_ - 1);
  const uint32_t lo = keysearch::LowerBound(count_, t, keyAtNum(0), top, keyAtNum);
  for (uint32_t i = lo; i < count_ && std::memcmp(keyAt(i), want.data(), 8) == 0; i++) {
    const uint32_t off = HdrSize + i * stride;
    if (util::LoadLE32(Image(), off) & DeletedFlag) continue;
    ByteView row(img() + off + 4, len);
    if (rowMatches(row, key)) return Slot{off, row};
  }
  return Slot{};
}

DataPage::Slot DataPage::FindSlot(const RowKey& key, std::optional<uint64_t> fieldHigh) const {
  if (!keysUsable(key)) return Slot{};
  if (auto s = findSorted(key, fieldHigh)) return *s;
  return FindSlotByWalk(key);
}

uint32_t DataPage::fieldOrderLen(uint32_t width) const {
  if ((mark_ & aid::kFieldSorted) == 0 || width == 0 || width > 8) return 0;
  const uint32_t len = uniformLen();
  return len >= SearchFieldOffset + 8 ? len : 0;
}

bool DataPage::VisitFieldEdge(bool last, uint32_t width, const std::function<void(ByteView)>& fn) const {
  const uint32_t len = fieldOrderLen(width);
  if (len == 0) return false;
  const uint32_t stride = 4 + len;
  const uint8_t* edge = nullptr;  // the field of the first live row met
  for (uint32_t k = 0; k < count_; k++) {
    const uint32_t off = HdrSize + (last ? count_ - 1 - k : k) * stride;
    const uint8_t* field = img() + off + 4 + SearchFieldOffset;
    if (edge != nullptr && std::memcmp(field, edge, width) != 0) break;
    if (util::LoadLE32(Image(), off) & DeletedFlag) continue;
    if (edge == nullptr) edge = field;
    fn(ByteView(img() + off + 4, len));
  }
  return true;
}

std::optional<DataPage::SlotRun> DataPage::FieldSlotSpan(uint64_t lo, std::optional<uint64_t> hi,
                                                         uint32_t width) const {
  const uint32_t len = fieldOrderLen(width);
  if (len == 0) return std::nullopt;
  const uint32_t stride = 4 + len;
  // The field's first `width` bytes as the padded number (in the order of the whole field).
  const uint64_t mask = ~uint64_t{0} << (8 * (8 - width));
  const uint8_t* const first = img() + HdrSize + 4 + SearchFieldOffset;
  auto keyAt = [&](uint32_t i) { return util::LoadBE64(ByteView(first + size_t{i} * stride, 8), 0) & mask; };
  const uint64_t low = keyAt(0), high = keyAt(count_ - 1);
  const uint32_t a = keysearch::LowerBound(count_, lo, low, high, keyAt);
  uint32_t b = count_;
  if (hi && *hi < lo) {
    b = a;
  } else if (hi && *hi < ~uint64_t{0}) {
    b = std::max(a, keysearch::LowerBound(count_, *hi + 1, low, high, keyAt));
  }
  return SlotRun{HdrSize + a * stride, HdrSize + b * stride, stride};
}

std::optional<DataPage::Slot> DataPage::FindSlotAided(const RowKey& key) const {
  if (!keysUsable(key)) return Slot{};
  return findSorted(key, std::nullopt);
}

DataPage::Slot DataPage::FindSlotByWalk(const RowKey& key) const {
  Slot out;
  if (!keysUsable(key)) return out;
  // The kind of key is settled once, outside the walk, so that each walk compares only
  // what its key has: this loop is the hot path of every lookup, update and delete.
  auto walk = [&](auto&& matches) {
    return findSlot([&](ByteView row) {
      if (!matches(row)) return kSkip;
      out.row = row;
      return kMatch;
    });
  };
  if (key.pk && key.field) {
    out.offset = walk([&](ByteView row) { return rowMatches(row, key); });
  } else if (key.pk) {
    const ByteView pk = *key.pk;
    out.offset = walk([pk](ByteView row) { return pkEquals(row, pk); });
  } else if (key.field) {
    const ByteView field = *key.field;
    const uint32_t at = key.fieldOffset;
    out.offset = walk([field, at](ByteView row) { return indexKeyEquals(row, field, at); });
  } else {
    out.offset = walk([](ByteView) { return true; });
  }
  if (out.offset == 0) out.row = ByteView();
  return out;
}

std::pair<Bytes, bool> DataPage::FindRow(const RowKey& key) const {
  Slot s = FindSlot(key);
  if (s.offset == 0) return {Bytes(), false};
  return {Bytes(s.row.begin(), s.row.end()), true};
}

Error DataPage::DeleteRow(const RowKey& key, std::optional<uint64_t> fieldHigh) {
  return DeleteSlot(FindSlot(key, fieldHigh).offset);
}

Error DataPage::UpdateRow(const RowKey& key, ByteView newStoreRow) {
  return UpdateSlot(FindSlot(key).offset, newStoreRow);
}

Error DataPage::markDeleted(uint32_t slotOff) {
  uint8_t word[4];
  util::StoreLE32(std::span<uint8_t>(word), 0, util::LoadLE32(Image(), slotOff) | DeletedFlag);
  return put(slotOff, word);
}

Error DataPage::overwrite(uint32_t slotOff, ByteView newStoreRow) {
  uint32_t len = util::LoadLE32(Image(), slotOff) & ~DeletedFlag;
  if (newStoreRow.size() > len) return errRowTooLarge;
  // A shorter row is followed by zeros: the slot keeps its length.
  Bytes body(len, 0);
  std::copy(newStoreRow.begin(), newStoreRow.end(), body.begin());
  // A changed key may break its order: that claim goes (the slot keeps its length).
  uint8_t mark = mark_;
  if (mark & aid::kUniform) {
    const uint8_t* old = img() + slotOff + 4;
    if (len < 8 || std::memcmp(old, body.data(), 8) != 0) mark &= ~aid::kPKSorted;
    if (len < SearchFieldOffset + 8 ||
        std::memcmp(old + SearchFieldOffset, body.data() + SearchFieldOffset, 8) != 0) {
      mark &= ~aid::kFieldSorted;
    }
  }
  if (Error err = put(slotOff + 4, body)) return err;
  setMark(mark);
  return Save();
}

Error DataPage::UpdateSlot(uint32_t offset, ByteView newStoreRow) {
  if (!slotInRange(offset, dataEnd_)) return errNotFound;
  return overwrite(offset, newStoreRow);
}

Error DataPage::DeleteSlot(uint32_t offset) {
  if (!slotInRange(offset, dataEnd_)) return errNotFound;
  if (Error err = markDeleted(offset)) return err;
  lastDeleted_ = offset;
  return Error();
}

Error DataPage::Clear() {
  // Data end and slot count of an empty page, then zeros to the end of the page.
  Bytes rest(PageSize - kDataEndOff, 0);
  util::StoreLE32(rest, 0, HdrSize);
  if (Error err = put(kDataEndOff, rest)) return err;
  count_ = 0;
  dataEnd_ = HdrSize;
  lastDeleted_ = 0;
  return Error();
}

bool DataPage::liveFrom(uint32_t off, uint32_t end) const {
  while (off < end && dataEnd_ >= 4 && off <= dataEnd_ - 4) {
    const uint32_t word = util::LoadLE32(Image(), off);
    const uint32_t len = word & ~DeletedFlag;
    if (len > dataEnd_ - off - 4) return false;
    if ((word & DeletedFlag) == 0) return true;
    off += 4 + len;
  }
  return false;
}

bool DataPage::AllDeleted() const {
  if (lastDeleted_ == 0) return findSlot([](ByteView) { return kMatch; }) == 0;
  // The slots tile [HdrSize, dataEnd_) (checked when the page was opened, kept by every
  // change), so the two walks together see every slot once.
  return !liveFrom(lastDeleted_, dataEnd_) && !liveFrom(HdrSize, lastDeleted_);
}

void DataPage::ForEachRow(const std::function<bool(ByteView)>& fn) const {
  findSlot([&](ByteView row) { return fn(row) ? kSkip : kStop; });
}

std::vector<size_t> SplitCuts(std::span<const uint32_t> rowLens, SplitMiddle middle) {
  const size_t n = rowLens.size();
  std::vector<uint64_t> before(n + 1, 0);  // slot bytes of rows [0, i)
  for (size_t i = 0; i < n; i++) before[i + 1] = before[i] + 4 + rowLens[i];
  const uint64_t total = before.back();
  size_t mid = 1;
  if (middle == SplitMiddle::LowerAtLeastHalf) {
    while (mid + 1 < n && before[mid] * 2 < total) mid++;
  } else {
    while (mid + 1 < n && before[mid + 1] <= total / 2) mid++;
  }
  auto both = [&](size_t cut) { return SlotsFitPage(before[cut]) && SlotsFitPage(total - before[cut]); };
  for (size_t d = 0; d < n; d++) {
    if (mid > d && both(mid - d)) return {mid - d};
    if (d > 0 && mid + d < n && both(mid + d)) return {mid + d};
  }
  std::vector<size_t> cuts;
  for (size_t i = 1, from = 0; i < n; i++) {
    if (!SlotsFitPage(before[i + 1] - before[from])) cuts.push_back(from = i);
  }
  return cuts;
}

}  // namespace vorn::datapage
