/*
 * Keeps the index definitions of one table in step between a chain of catalog pages and the list
 * metas_. Init walks the chain and builds the list; CreateIndex appends a record at the end of the
 * chain and then to the list; saveMeta rewrites a record in place. IndexMeta::Load and Store turn
 * a record into a struct and back, and checkMetaPage vets a page before its records are touched.
 * Init or InitNew sets the first and last page ids that later calls start from.
 */
#include "catalog/index_meta_page.h"

#include <algorithm>
#include <set>

#include "catalog/catalog_chain.h"
#include "common/byte_order.h"
#include "common/bytes.h"

namespace vorn::core {

using page::PageHdrSize;
using page::PageSize;

std::string IndexMeta::Name() const { return util::BytesToString(IndexName); }

std::span<const uint8_t> IndexMeta::Fields() const {
  // The clamp matters for a record fresh from Load, whose count byte can be as high as 255 while
  // FieldIDs has 16 entries.
  return std::span<const uint8_t>(FieldIDs).first(std::min<size_t>(FieldCnt, MaxIndexFields));
}

// Decodes without judging: kind and field count are taken as they stand, and Init refuses the bad
// ones.
IndexMeta IndexMeta::Load(std::span<const uint8_t> rec) {
  IndexMeta m;
  std::copy_n(rec.begin(), IndexNameSize, m.IndexName.begin());
  m.IndexType = rec[24];
  m.FieldCnt = rec[25];
  std::copy_n(rec.begin() + 26, MaxIndexFields, m.FieldIDs.begin());
  m.EntryPage = util::LoadLE32(rec, 44);
  m.PrevMetaID = util::LoadLE32(rec, 48);
  m.NextMetaID = util::LoadLE32(rec, 52);
  m.Flag = rec[56];
  // Bits 0..23 in bytes 57..59: the word at 56 without its first byte, the flag.
  m.FirstRowID = (uint64_t{util::LoadLE16(rec, 42)} << 24) | (util::LoadLE32(rec, 56) >> 8);
  return m;
}

void IndexMeta::Store(std::span<uint8_t> rec) const {
  std::fill_n(rec.begin(), IndexMetaSize, 0);
  std::copy(IndexName.begin(), IndexName.end(), rec.begin());
  rec[24] = IndexType;
  rec[25] = FieldCnt;
  std::copy(FieldIDs.begin(), FieldIDs.end(), rec.begin() + 26);
  util::StoreLE32(rec, 44, EntryPage);
  util::StoreLE32(rec, 48, PrevMetaID);
  util::StoreLE32(rec, 52, NextMetaID);
  // FirstRowID is split around the other fields. With id 0x0123456789 and Flag 0x01 this word is
  // 0x45678901, stored as bytes 01 89 67 45, and the 0x0123 left over goes to offset 42.
  util::StoreLE32(rec, 56, Flag | static_cast<uint32_t>((FirstRowID & 0xFFFFFF) << 8));
  util::StoreLE16(rec, 42, static_cast<uint16_t>(FirstRowID >> 24));
}

namespace {

// A page of the index catalog is usable when it is one and its UseSize lies in the page.
Error checkMetaPage(uint32_t id, const page::PageBuf& buf) {
  page::ConstPageHdr hdr{std::span<const uint8_t>(buf)};
  if (hdr.Type() != page::IndexMetaIndex) return Error::Corrupt(id, "not an index catalog page");
  if (hdr.PageID() != id) return Error::Corrupt(id, "index catalog page carries another page id");
  // The record loops take 60-byte slices up to UseSize with no further check, so this bound keeps
  // them inside the buffer.
  if (hdr.UseSize() < PageHdrSize || hdr.UseSize() > PageSize) {
    return Error::Corrupt(id, "index catalog UseSize outside the page");
  }
  return Error();
}

}  // namespace

Error IndexMetaPage::Init(uint32_t pageID) {
  pageID_ = pageID;
  lastPageID_ = 0;
  metas_.clear();
  // Definitions gather here and reach metas_ only once the whole chain has passed, so a failed
  // load leaves the list empty.
  std::deque<IndexMeta> loaded;
  std::set<uint32_t> seen;
  std::set<std::string> names;
  for (uint32_t id = pageID; id != 0;) {
    if (!seen.insert(id).second) return Error::Corrupt(id, "index catalog chain loops");
    page::PageBuf buf{};
    if (Error err = handle_.ReadPage(id, buf)) return err;
    if (Error err = checkMetaPage(id, buf)) return err;
    page::ConstPageHdr hdr{std::span<const uint8_t>(buf)};
    // With UseSize 140 this visits offsets 20 and 80 and stops at 140; a tail shorter than a
    // record is ignored.
    for (uint32_t off = PageHdrSize; off + IndexMetaSize <= hdr.UseSize(); off += IndexMetaSize) {
      IndexMeta m = IndexMeta::Load(std::span<const uint8_t>(buf).subspan(off, IndexMetaSize));
      if (!m.Live()) continue;
      if ((m.IndexType < IndexTypeTime || m.IndexType > IndexTypeBTree)) {
        return Error::Corrupt(id, "index definition of an unknown kind");
      }
      if (m.FieldCnt < 1 || m.FieldCnt > MaxIndexFields) {
        return Error::Corrupt(id, "index definition with a field count outside 1..16");
      }
      // Definitions are found, and written back, by name: a second one of a name would be
      // kept up by every write while its record took the first one's changes.
      if (!names.insert(m.Name()).second) return Error::Corrupt(id, "two live index definitions of one name");
      loaded.push_back(m);
    }
    lastPageID_ = id;
    id = hdr.NextPage();
  }
  metas_ = std::move(loaded);
  return Error();
}

Error IndexMetaPage::InitHeader(uint32_t pageID, page::PageSpan out) {
  return InitEmptyPage(handle_, page::IndexMetaIndex, pageID, out);
}

Error IndexMetaPage::InitNew(uint32_t pageID) {
  metas_.clear();
  pageID_ = pageID;
  lastPageID_ = pageID;
  page::PageBuf buf;
  return InitHeader(pageID, buf);
}

std::pair<IndexMeta, Error> IndexMetaPage::CreateIndex(std::string_view name, IndexType typ,
                                                       std::span<const uint8_t> fields) {
  if (typ < IndexTypeTime || typ > IndexTypeBTree) return {IndexMeta{}, ErrUnknownIndexKind};
  if (fields.empty() || fields.size() > MaxIndexFields) return {IndexMeta{}, ErrIndexFieldCount};
  if (name.size() > IndexNameSize) return {IndexMeta{}, ErrIndexNameTooLong};
  // Name() stops at the first zero byte, so such a name would read back shortened and not match
  // itself.
  if (name.find('\0') != std::string_view::npos) return {IndexMeta{}, ErrNameHasZeroByte};
  // A second live record of the name would make the next Init refuse the whole catalog.
  if (findIndexMetaByName(name) != nullptr) return {IndexMeta{}, ErrIndexExists};

  IndexMeta m;
  std::copy(name.begin(), name.end(), m.IndexName.begin());
  m.IndexType = typ;
  m.FieldCnt = static_cast<uint8_t>(fields.size());
  std::copy(fields.begin(), fields.end(), m.FieldIDs.begin());
  // Cut to the 40 bits the record can hold, so the copy in memory equals what a reload gives.
  if (nextRowID_) m.FirstRowID = nextRowID_() & ((uint64_t{1} << 40) - 1);
  if (typ == IndexTypeStr || typ == IndexTypeBTree || typ == IndexTypeCompose) m.Flag |= IndexFlagHoldingKey;

  page::PageBuf buf{};
  // pageID_ and lastPageID_ go in by reference and may change here: the first index of an empty
  // catalog gives it its first page.
  auto [slot, err] =
      AppendSlot(handle_, page::IndexMetaIndex, checkMetaPage, pageID_, lastPageID_, IndexMetaSize, buf);
  if (err) return {IndexMeta{}, err};
  const uint32_t cur = slot.pageID, off = slot.offset;
  m.Store(std::span<uint8_t>(buf).subspan(off, IndexMetaSize));
  // The record counts only once UseSize covers it: the first one on a page raises it from 20 to
  // 80.
  page::PageHdr(buf).SetUseSize(off + IndexMetaSize);
  if (Error err = handle_.SavePage(cur, buf)) return {IndexMeta{}, err};

  // Added after the save, so a definition whose write failed is never found by name.
  metas_.push_back(m);
  return {m, Error()};
}

Error IndexMetaPage::saveMeta(const IndexMeta& meta) {
  const std::string name = meta.Name();
  std::set<uint32_t> seen;
  // A repeated page ends the walk quietly here, whereas Init reports it as corruption.
  for (uint32_t id = pageID_; id != 0 && seen.insert(id).second;) {
    page::PageBuf buf{};
    if (Error err = handle_.ReadPage(id, buf)) return err;
    if (Error err = checkMetaPage(id, buf)) return err;
    page::ConstPageHdr hdr{std::span<const uint8_t>(buf)};
    for (uint32_t off = PageHdrSize; off + IndexMetaSize <= hdr.UseSize(); off += IndexMetaSize) {
      auto rec = std::span<uint8_t>(buf).subspan(off, IndexMetaSize);
      // An absent record may carry the name of a live one defined after it; it stays absent.
      const IndexMeta on = IndexMeta::Load(rec);
      if (!on.Live() || on.Name() != name) continue;
      meta.Store(rec);
      return handle_.SavePage(id, buf);
    }
    id = hdr.NextPage();
  }
  return Error();
}

IndexMeta* IndexMetaPage::findIndexMetaByName(std::string_view name) {
  for (IndexMeta& m : metas_) {
    // Live is tested again because a caller can set the absent bit through the returned pointer;
    // the name is then free for CreateIndex.
    if (m.Live() && m.Name() == name) return &m;
  }
  return nullptr;
}

}  // namespace vorn::core
