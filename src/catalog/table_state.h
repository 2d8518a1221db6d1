// One table as the catalog holds it: its 80-byte catalog record (TableInfo), master field
// list, schema versions, index catalog and where the record lies. The application's
// Table is a handle over this state; only the library's own layers see it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "catalog/index_meta_page.h"
#include "catalog/schema.h"
#include "storage/page.h"
#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn::core {



inline constexpr uint32_t TableNameSize = 24;
inline constexpr uint32_t TableInfoSize = 80;
inline constexpr uint16_t MinFieldAllocateSize = 256;
inline constexpr uint64_t MaxNextRowID = (uint64_t{1} << 40) - 1;

// The 80-byte catalog record of a table, little-endian:
//   0 Name[24] | 24 Flag | 25 FieldCount | 26 ActiveFieldCount | 27 NextRowID (40 bits)
//   | 32 TotalRows | 40 FirstHeap | 44 LastHeap | 48 FirstData | 52 LastData | 56 RowSize
//   | 58 FieldAllocateSize | 60 IndexCount | 61 reserved[3] | 64 FirstIndexID
//   | 68 LastIndexID | 72 FirstOverflow | 76 LastOverflow
struct TableInfo {
  std::array<uint8_t, TableNameSize> Name{};
  uint8_t Flag = 0;  // bit 7 set: the record is absent
  uint8_t FieldCount = 0;
  uint8_t ActiveFieldCount = 0;
  // Next primary key id to hand out, never reused after deletes; 0 in a file that never
  // set it (then TotalRows + 1 is the next id). 40 bits on disk.
  uint64_t NextRowID = 0;
  uint64_t TotalRows = 0;
  uint32_t FirstHeap = 0;
  uint32_t LastHeap = 0;
  uint32_t FirstData = 0;
  uint32_t LastData = 0;
  uint16_t RowSize = 0;
  uint16_t FieldAllocateSize = 0;
  uint8_t IndexCount = 0;
  uint32_t FirstIndexID = 0;
  uint32_t LastIndexID = 0;
  uint32_t FirstOverflow = 0;
  uint32_t LastOverflow = 0;

  std::string NameString() const;
  bool Live() const { return (Flag & 0x80) == 0; }

  static TableInfo Load(std::span<const uint8_t> rec);  // rec: at least 80 bytes
  void Store(std::span<uint8_t> rec) const;             // writes all 80 bytes
};

class TableState {
 public:
  TableState(page::HandleDb h, IndexMetaPage indexMeta) : handle(std::move(h)), indexMeta(std::move(indexMeta)) {
    this->indexMeta.SetNextRowID([this] { return NextRowID(); });
  }
  TableState(const TableState&) = delete;
  TableState& operator=(const TableState&) = delete;

  // The table's name, as stored (at most 24 bytes).
  std::string Name() const { return info.NameString(); }

  // Writes FieldCount, ActiveFieldCount, NextRowID, TotalRows, FirstOverflow and
  // LastOverflow of `info` into the record on disk. A failed read or save is returned and
  // nothing else is written; the in-memory record is kept either way.
  Error saveTableInfo();

  // The id the next row gets. Files written before the durable counter existed start
  // from the row count.
  uint64_t NextRowID() const { return info.NextRowID != 0 ? info.NextRowID : info.TotalRows + 1; }

  // The first schema version with this number, or nullptr.
  const SchemaVersion* getVersion(uint8_t version) const;
  // Position of the first master field named exactly `name`, or -1.
  int findFieldIndex(std::string_view name) const;

  TableInfo info;                 // in-memory copy; counters are written back by saveTableInfo
  std::vector<FieldInfo> Field;   // master field list; position = field id
  page::HandleDb handle;
  IndexMetaPage indexMeta;
  uint32_t tablePageID = 0;       // catalog page holding the record
  uint32_t tableStartOffset = 0;  // offset of the record in that page
  FieldOffset curOffset;
  uint8_t activeVersion = 0;
  std::vector<SchemaVersion> versions;
  // The counters in `info` changed since they were last written to the catalog record. The
  // database writes them back once, just before each commit, instead of after every row.
  bool infoDirty = false;
  // NextRowID was read from a record whose page checksum held: the last commit wrote it,
  // and every version that writes page checksums keeps it above the ids stored. A record
  // of an earlier version (no checksum, or no counter yet) leaves it to be checked against
  // the stored ids before the first insert.
  bool nextRowIDVouched = false;
};

}  // namespace vorn::core
