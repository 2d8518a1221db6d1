/*
 * Translates a table's catalog record between its 80 disk bytes and TableInfo, and searches the
 * loaded schema versions and fields. Load and Store share fixed offsets, so moving a field in one
 * means moving it in the other and in saveTableInfo. Store builds a whole record, while
 * saveTableInfo patches a few fields into the page found through tablePageID and tableStartOffset.
 */
#include "catalog/table_state.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/bytes.h"

namespace vorn::core {

std::string TableInfo::NameString() const { return util::BytesToString(Name); }

// Decodes without validating; TablePage::loadPage checks the sizes and the schema afterwards.
TableInfo TableInfo::Load(std::span<const uint8_t> rec) {
  TableInfo t;
  std::copy_n(rec.begin(), TableNameSize, t.Name.begin());
  t.Flag = rec[24];
  t.FieldCount = rec[25];
  t.ActiveFieldCount = rec[26];
  // Bytes 27..31: the next row id, 40 bits little-endian.
  t.NextRowID = util::LoadLE40(rec, 27);
  t.TotalRows = util::LoadLE64(rec, 32);
  t.FirstHeap = util::LoadLE32(rec, 40);
  t.LastHeap = util::LoadLE32(rec, 44);
  t.FirstData = util::LoadLE32(rec, 48);
  t.LastData = util::LoadLE32(rec, 52);
  t.RowSize = util::LoadLE16(rec, 56);
  t.FieldAllocateSize = util::LoadLE16(rec, 58);
  t.IndexCount = rec[60];
  t.FirstIndexID = util::LoadLE32(rec, 64);
  t.LastIndexID = util::LoadLE32(rec, 68);
  t.FirstOverflow = util::LoadLE32(rec, 72);
  t.LastOverflow = util::LoadLE32(rec, 76);
  return t;
}

void TableInfo::Store(std::span<uint8_t> rec) const {
  // Clears bytes 61..63 too, which no line below writes, so old buffer contents cannot reach the
  // record.
  std::fill_n(rec.begin(), TableInfoSize, 0);
  std::copy(Name.begin(), Name.end(), rec.begin());
  rec[24] = Flag;
  rec[25] = FieldCount;
  rec[26] = ActiveFieldCount;
  util::StoreLE40(rec, 27, NextRowID);
  util::StoreLE64(rec, 32, TotalRows);
  util::StoreLE32(rec, 40, FirstHeap);
  util::StoreLE32(rec, 44, LastHeap);
  util::StoreLE32(rec, 48, FirstData);
  util::StoreLE32(rec, 52, LastData);
  util::StoreLE16(rec, 56, RowSize);
  util::StoreLE16(rec, 58, FieldAllocateSize);
  rec[60] = IndexCount;
  util::StoreLE32(rec, 64, FirstIndexID);
  util::StoreLE32(rec, 68, LastIndexID);
  util::StoreLE32(rec, 72, FirstOverflow);
  util::StoreLE32(rec, 76, LastOverflow);
}

Error TableState::saveTableInfo() {
  // Must precede the subspan below, which is undefined past the buffer's end; with 16384-byte
  // pages the last offset accepted is 16304.
  if (tableStartOffset + TableInfoSize > page::PageSize) {
    return Error::Corrupt(tablePageID, "table record runs off the page");
  }
  page::PageBuf buf{};
  // SavePage takes the whole page, so it is read first to keep the neighbouring records and schema
  // areas.
  if (Error err = handle.ReadPage(tablePageID, buf)) return err;
  if (page::ConstPageHdr(std::span<const uint8_t>(buf)).Type() != page::TableIndex) {
    return Error::Corrupt(tablePageID, "not a table catalog page");
  }
  auto rec = std::span<uint8_t>(buf).subspan(tableStartOffset, TableInfoSize);
  // Only the counters change after creation; every other byte of the record stays.
  rec[25] = info.FieldCount;
  rec[26] = info.ActiveFieldCount;
  util::StoreLE40(rec, 27, info.NextRowID);
  util::StoreLE64(rec, 32, info.TotalRows);
  util::StoreLE32(rec, 72, info.FirstOverflow);
  util::StoreLE32(rec, 76, info.LastOverflow);
  return handle.SavePage(tablePageID, buf);
}

// The result points into `versions`; adding or removing a version can leave it dangling.
const SchemaVersion* TableState::getVersion(uint8_t version) const {
  for (const SchemaVersion& v : versions) {
    if (v.Version == version) return &v;
  }
  return nullptr;
}

// Case-sensitive, and hidden fields match too, because the type byte is not looked at.
int TableState::findFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < Field.size(); i++) {
    if (Field[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vorn::core
