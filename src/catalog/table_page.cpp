#include "catalog/table_page.h"

#include <algorithm>
#include <set>

#include "catalog/catalog_chain.h"
#include "common/byte_order.h"
#include "index/data_page.h"
#include "storage/page_checksum.h"

namespace vorn::core {

using page::PageHdrSize;
using page::PageSize;

namespace {

// The one record that did not fit after others sits alone at offset 20 and may reach past
// the page by at most its whole schema area; nothing else does.
constexpr uint32_t kMaxUseSize = PageHdrSize + TableInfoSize + PageSize;

Error checkCatalogPage(uint32_t id, const page::PageBuf& buf) {
  page::ConstPageHdr hdr{std::span<const uint8_t>(buf)};
  if (hdr.Type() != page::TableIndex) return Error::Corrupt(id, "not a table catalog page");
  if (hdr.PageID() != id) return Error::Corrupt(id, "table catalog page carries another page id");
  if (hdr.UseSize() < PageHdrSize || hdr.UseSize() > kMaxUseSize) {
    return Error::Corrupt(id, "table catalog UseSize outside the page");
  }
  return Error();
}

// Width of a field's slot: its registered type's width (bit 7, hidden, aside); 0 for a
// type byte that names no type.
uint16_t slotWidth(uint8_t typeByte) { return types::GetSize(typeByte & 0x7F); }

// Checks a table's schema against its record: the master field count, the row size, every
// field's width, every version's field ids (each at most once), and that the active version exists. A table
// failing any of these would encode or decode rows that no reader can trust.
Error checkSchema(uint32_t id, const TableInfo& info, const SchemaResult& s) {
  if (s.fields.empty() || s.fields.size() != info.FieldCount) {
    return Error::Corrupt(id, "schema field count differs from the table record");
  }
  if (info.ActiveFieldCount != info.FieldCount) return Error::Corrupt(id, "active field count differs from field count");
  for (const FieldInfo& f : s.fields) {
    if (slotWidth(f.FieldType) == 0) return Error::Corrupt(id, "schema field of an unknown type");
  }
  if (types::CalcRowSize(s.fields) != info.RowSize) return Error::Corrupt(id, "row size differs from the schema");
  bool active = false;
  for (const SchemaVersion& v : s.versions) {
    active = active || v.Version == s.activeVersion;
    uint32_t width = 1;
    std::vector<bool> named(s.fields.size());
    for (uint8_t fid : v.FieldIndices) {
      if (fid >= s.fields.size()) return Error::Corrupt(id, "schema version names a field past the field list");
      if (named[fid]) return Error::Corrupt(id, "schema version names a field twice");
      named[fid] = true;
      width += slotWidth(s.fields[fid].FieldType);
    }
    if (width + 8 > PageSize) return Error::Corrupt(id, "schema version rows larger than a page");
  }
  if (!active) return Error::Corrupt(id, "active schema version is not in the schema");
  // Rows of the active version are RowSize long: the record and the schema agree on it.
  for (const SchemaVersion& v : s.versions) {
    if (v.Version != s.activeVersion) continue;
    std::vector<FieldInfo> slots;
    for (uint8_t fid : v.FieldIndices) slots.push_back(s.fields[fid]);
    if (types::CalcRowSize(slots) != info.RowSize) return Error::Corrupt(id, "active version's rows differ from RowSize");
    break;
  }
  return Error();
}

// Checks a table's index definitions against its record and fields: every field id names
// a field, time and primary indexes are keyed by field 0 (they find rows by it), and an
// index that has received a row has an entry page (no index gives its page up again).
// Rows of a version without the index's field give it nothing: an index of a field the
// active version lacks (a hidden one) may have had rows inserted after it and no page yet.
Error checkIndexes(const TableInfo& info, const IndexMetaPage& im, const SchemaResult& s) {
  const uint64_t nextRowID = info.NextRowID != 0 ? info.NextRowID : info.TotalRows + 1;
  const size_t fieldCount = s.fields.size();
  const SchemaVersion* active = nullptr;
  for (const SchemaVersion& v : s.versions) {
    if (v.Version == s.activeVersion) {
      active = &v;
      break;
    }
  }
  auto activeHas = [active](uint8_t fid) {
    return active != nullptr && std::find(active->FieldIndices.begin(), active->FieldIndices.end(), fid) !=
                                    active->FieldIndices.end();
  };
  for (const IndexMeta& m : im.Metas()) {
    for (uint8_t fid : m.Fields()) {
      if (fid >= fieldCount) return Error::Corrupt(im.PageID(), "index definition names a field the table lacks");
    }
    if ((m.IndexType == IndexTypeTime || m.IndexType == IndexTypePrimary) && m.FieldIDs[0] != 0) {
      return Error::Corrupt(im.PageID(), "time or primary index not keyed by the first field");
    }
    if (m.EntryPage == 0 && m.FirstRowID != 0 && nextRowID > m.FirstRowID && activeHas(m.FieldIDs[0])) {
      return Error::Corrupt(im.PageID(), "index that received rows has no entry page");
    }
  }
  return Error();
}

}  // namespace

Error TablePage::loadPage(uint32_t id, const page::PageBuf& buf) {
  const uint32_t useSize = page::ConstPageHdr(std::span<const uint8_t>(buf)).UseSize();
  for (uint32_t off = PageHdrSize; useSize >= off + TableInfoSize;) {
    if (off + TableInfoSize > PageSize) return Error::Corrupt(id, "table record runs off the page");
    TableInfo info = TableInfo::Load(std::span<const uint8_t>(buf).subspan(off, TableInfoSize));
    const uint32_t area = info.FieldAllocateSize;
    if (area < MinFieldAllocateSize) return Error::Corrupt(id, "schema area smaller than 256 bytes");
    if (off + TableInfoSize + area > useSize) return Error::Corrupt(id, "table record runs past UseSize");
    if (info.Live()) {
      // Every table gets its index catalog page at creation; without one, index
      // definitions made now would be lost at the next open.
      if (info.FirstIndexID == 0) return Error::Corrupt(id, "table record without an index catalog page");
      SchemaResult s =
          readSchema(handle_, id, static_cast<uint16_t>(off + TableInfoSize), static_cast<uint16_t>(area));
      if (s.err) return s.err;
      if (Error err = checkSchema(id, info, s)) return err;
      IndexMetaPage im(handle_);
      if (Error err = im.Init(info.FirstIndexID)) return err;
      if (Error err = checkIndexes(info, im, s)) return err;
      auto t = std::make_unique<TableState>(handle_, std::move(im));
      t->info = info;
      t->nextRowIDVouched = info.NextRowID != 0 && buf[1] == page::ChecksumMark;
      t->Field = std::move(s.fields);
      t->tablePageID = id;
      t->tableStartOffset = off;
      t->curOffset = s.offset;
      t->activeVersion = s.activeVersion;
      t->versions = std::move(s.versions);
      tables_.push_back(std::move(t));
    }
    off += TableInfoSize + area;
  }
  return Error();
}

Error TablePage::Init(uint32_t pageID) {
  tables_.clear();
  pageID_ = pageID;
  lastPageID_ = 0;
  std::set<uint32_t> seen;
  for (uint32_t id = pageID; id != 0;) {
    Error err;
    if (!seen.insert(id).second) err = Error::Corrupt(id, "table catalog chain loops");
    page::PageBuf buf{};
    if (!err) err = handle_.ReadPage(id, buf);
    if (!err) err = checkCatalogPage(id, buf);
    if (!err) err = loadPage(id, buf);
    if (err) {
      tables_.clear();
      return err;
    }
    lastPageID_ = id;
    id = page::ConstPageHdr(std::span<const uint8_t>(buf)).NextPage();
  }
  return Error();
}

Error TablePage::InitHeader(uint32_t pageID, page::PageSpan out) {
  return InitEmptyPage(handle_, page::TableIndex, pageID, out);
}

TableState* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables_) {
    if (t->info.Live() && t->Name() == name) return t.get();
  }
  return nullptr;
}

std::pair<TableState*, Error> TablePage::Create(std::string_view name, std::span<const FieldInfo> fields) {
  if (name.size() > TableNameSize) return {nullptr, ErrTableNameTooLong};
  if (name.find('\0') != std::string_view::npos) return {nullptr, ErrNameHasZeroByte};
  if (Find(name) != nullptr) return {nullptr, ErrTableExists};
  if (fields.empty() || fields.size() > MaxFieldCount) return {nullptr, ErrInvalidFieldCount};
  uint32_t realFieldSize = 1;
  for (const FieldInfo& f : fields) {
    if (f.FieldName.size() > MaxFieldNameSize) return {nullptr, ErrFieldNameTooLong};
    realFieldSize += static_cast<uint32_t>(f.FieldName.size()) + 2;
  }
  uint32_t stored = 8 + 1;  // id and version byte, then the slots
  for (const FieldInfo& f : fields) {
    if (slotWidth(f.FieldType) == 0) return {nullptr, ErrUnknownFieldType};
    stored += slotWidth(f.FieldType);
  }
  // Rows wider than a page would make the file fail its next open (checkSchema); those a
  // little narrower could never be stored.
  if (stored > datapage::MaxStoredRow) return {nullptr, ErrRowWiderThanPage};
  const uint32_t allocateSize = std::max<uint32_t>(2 * realFieldSize, MinFieldAllocateSize);
  if (allocateSize > PageSize) return {nullptr, ErrFieldAllocateTooLarge};

  page::PageBuf buf{};
  auto [slot, err] = AppendSlot(handle_, page::TableIndex, checkCatalogPage, pageID_, lastPageID_,
                                TableInfoSize + allocateSize, buf);
  if (err) return {nullptr, err};
  const uint32_t cur = slot.pageID, off = slot.offset;

  TableInfo info;
  std::copy(name.begin(), name.end(), info.Name.begin());
  info.FieldCount = static_cast<uint8_t>(fields.size());
  info.ActiveFieldCount = info.FieldCount;
  info.RowSize = types::CalcRowSize(fields);
  info.FieldAllocateSize = static_cast<uint16_t>(allocateSize);

  page::PageBuf empty;
  auto emptyPage = [&](uint32_t id, page::PageType type) { return InitEmptyPage(handle_, type, id, empty); };
  info.FirstData = info.LastData = handle_.NewPage();
  if (Error err = emptyPage(info.FirstData, page::DataIndex)) return {nullptr, err};
  info.FirstHeap = info.LastHeap = handle_.NewPage();
  if (Error err = emptyPage(info.FirstHeap, page::HeapIndex)) return {nullptr, err};
  IndexMetaPage im(handle_);
  info.FirstIndexID = info.LastIndexID = handle_.NewPage();
  if (Error err = im.InitNew(info.FirstIndexID)) return {nullptr, err};

  SchemaVersion v1{1, {}};
  for (size_t i = 0; i < fields.size(); i++) v1.FieldIndices.push_back(static_cast<uint8_t>(i));
  const Bytes schema = encodeSchema(1, fields, std::span<const SchemaVersion>(&v1, 1));
  // The schema of a new table fits its first segment: the area is at least twice the
  // field entries, and at least 256 bytes. The segment is cut at the page's end.
  const uint32_t pos = off + TableInfoSize;
  info.Store(std::span<uint8_t>(buf).subspan(off, TableInfoSize));
  std::copy(schema.begin(), schema.end(), buf.begin() + pos);
  page::PageHdr(buf).SetUseSize(pos + allocateSize);
  if (Error err = handle_.SavePage(cur, buf)) return {nullptr, err};

  auto t = std::make_unique<TableState>(handle_, std::move(im));
  t->info = info;
  t->Field.assign(fields.begin(), fields.end());
  t->tablePageID = cur;
  t->tableStartOffset = off;
  t->curOffset = FieldOffset{cur, static_cast<uint16_t>(pos), static_cast<uint16_t>(schema.size())};
  t->activeVersion = 1;
  t->versions.push_back(std::move(v1));
  tables_.push_back(std::move(t));
  return {tables_.back().get(), Error()};
}

}  // namespace vorn::core
