// One open table: its catalog record (TableInfo), master field list, schema versions,
// index catalog, and the row codec that turns field values into row bytes and back.
//
// Row bytes: byte 0 is the schema version the row was written under, then one slot per
// field id of that version, in order. The slot width is GetSize of the type byte with
// bit 7 cleared. Integers (codes 1..4) are big-endian; byte strings are cut to the slot
// and zero-padded. A field with bit 7 set in its type byte is hidden: its slot stays in
// the row but reading never returns it. An absent value leaves its slot zero.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/index_meta_page.h"
#include "rows/db_context.h"
#include "vorn/inserter.h"
#include "vorn/errors.h"
#include "storage/page.h"
#include "catalog/schema.h"
#include "common/field_types.h"

namespace vorn::core {

// A value whose kind cannot be stored in its integer field (a byte string for an int32
// field, say).
inline const Error ErrFieldValueKind = Error::Named("field value kind does not match field type");
// An integer value outside the range of its field's type (300 for an int8 field, say).
inline const Error ErrFieldValueRange = Error::Named("field value out of range for field type");
// A schema version names a field id that is not in the master field list.
inline const Error ErrCorruptSchema =
    Error::Named("corrupt schema: a version names a field that is not in the master field list");

// A search found no row.
inline const Error ErrFieldNotFound = Error::Named("字段未找到");
// An index definition names a field id the table does not have.
inline const Error ErrIndexFieldNotInTable = Error::Named("index field id is not a field of the table");
// A time or primary index keyed by a field other than the table's first one.
inline const Error ErrRowIndexNotFirstField = Error::Named("time and primary indexes must be keyed by the first field");
// The table has handed out every primary key id its 40-bit counter can hold.
inline const Error ErrRowIDsExhausted = Error::Named("no primary key ids left in this table");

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

// Width of a field slot: GetSize of the type byte with bit 7 cleared.
uint16_t getFieldSize(uint8_t typeByte);
// Writes one value into its slot. Codes 1..4 take an integer value that fits the type
// (ErrFieldValueKind for a byte string, ErrFieldValueRange for an integer out of range);
// any other type byte copies a byte string, cut to the slot, and ignores other kinds.
Error writeFieldValue(std::span<uint8_t> slot, uint8_t typeByte, const types::Value& value);
// Reads one slot: codes 1..4 as their integer kind, anything else as a copy of the bytes.
types::Value readFieldValue(std::span<const uint8_t> slot, uint8_t typeByte, uint16_t width);

class Table {
 public:
  Table(page::HandleDb h, IndexMetaPage indexMeta) : handle(std::move(h)), indexMeta(std::move(indexMeta)) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The table's name, as stored (at most 24 bytes).
  std::string Name() const { return info.NameString(); }

  // Stores the function called after each successful row change.
  void SetOnWrite(std::function<void()> fn) { onWrite = std::move(fn); }

  // Writes FieldCount, ActiveFieldCount, NextRowID, TotalRows, FirstOverflow and
  // LastOverflow of `info` into the record on disk. A failed read or save is returned and
  // nothing else is written; the in-memory record is kept either way.
  Error saveTableInfo();

  // ---- Row codec ----
  // The first schema version with this number, or nullptr.
  const SchemaVersion* getVersion(uint8_t version) const;
  // Position of the first master field named exactly `name`, or -1.
  int findFieldIndex(std::string_view name) const;
  // Length of a row written under activeVersion (1 when that version is unknown).
  uint32_t calcRowDataSize() const;
  // Encodes values under activeVersion. Each field takes the first value naming it;
  // values naming no field of the version are ignored. Errors: ErrFieldValueKind,
  // ErrFieldValueRange, ErrCorruptSchema.
  std::pair<page::Bytes, Error> serializeRow(std::span<const types::FieldValue> values) const;
  // Decodes row bytes under the version in byte 0: one value per visible field, in slot
  // order. Empty input or an unknown version gives no values; slots past the end of a
  // short row are left out. Error: ErrCorruptSchema.
  std::pair<std::vector<types::FieldValue>, Error> deserializeRow(std::span<const uint8_t> row) const;

  // ---- Row operations. Each runs under the database's lock as one statement: on any
  // error nothing of it stays. ----
  // Inserts a row and returns its primary key id (ids are never given out twice).
  std::pair<uint64_t, Error> InsertRow(std::span<const types::FieldValue> values);
  std::pair<uint64_t, Error> InsertRow(std::initializer_list<types::FieldValue> values) {
    return InsertRow(std::span<const types::FieldValue>(values.begin(), values.size()));
  }
  // The row the named index finds under key, as field values in slot order; key uses the
  // field's row encoding (8 big-endian bytes for a code-4 field). ErrFieldNotFound when
  // nothing is found.
  std::pair<std::vector<types::FieldValue>, Error> SearchByIndex(std::string_view idxName, page::ByteView key);
  // Deletes the row the named index finds under key, from every index of the table.
  Error DeleteRow(std::string_view idxName, page::ByteView key);
  // Replaces the whole row the named index finds under key (fields without a value become
  // zeros); every index then finds the new row. ErrFieldNotFound when there is none.
  Error UpdateRow(std::string_view idxName, page::ByteView key, std::span<const types::FieldValue> values);
  Error UpdateRow(std::string_view idxName, page::ByteView key, std::initializer_list<types::FieldValue> values) {
    return UpdateRow(idxName, key, std::span<const types::FieldValue>(values.begin(), values.size()));
  }
  // Defines an index over the given field ids (the first one is its key); rows inserted
  // earlier are not added to it.
  std::pair<IndexMeta, Error> CreateIndex(std::string_view idxName, page::IndexType typ,
                                          std::span<const uint8_t> fields);
  std::pair<IndexMeta, Error> CreateIndex(std::string_view idxName, page::IndexType typ,
                                          std::initializer_list<uint8_t> fields) {
    return CreateIndex(idxName, typ, std::span<const uint8_t>(fields.begin(), fields.size()));
  }
  // A builder for one row.
  Inserter Insert();
  // Rows inserted minus rows deleted.
  uint64_t TotalRows() const { return info.TotalRows; }

  // The database this table belongs to (lock, statements); nullptr for a bare table.
  DBContext* ctx = nullptr;
  // The counters in `info` changed since they were last written to the catalog record. The
  // database writes them back once, just before each commit, instead of after every row.
  bool infoDirty = false;

  // ---- The record, public for the row-operations layer and the database handle ----
  TableInfo info;                       // in-memory copy; counters are written back by saveTableInfo
  std::vector<types::FieldInfo> Field;  // master field list; position = field id
  page::HandleDb handle;
  IndexMetaPage indexMeta;
  uint32_t tablePageID = 0;       // catalog page holding the record
  uint32_t tableStartOffset = 0;  // offset of the record in that page
  FieldOffset curOffset;
  uint8_t activeVersion = 0;
  std::vector<SchemaVersion> versions;
  std::function<void()> onWrite;  // empty for tables loaded at open

 private:
  uint64_t nextRowID() const;
};

}  // namespace vorn::core
