// A table of a database: fixed-layout rows, found through the table's indexes.
//
// A Table is a handle the database owns: the pointer CreateTable or GetTable returns stays
// valid until the database is destroyed. Every operation runs under the database's lock as
// one statement: on any error nothing of it stays. After Close every operation returns
// ErrClosed; on a read-only database every write (insert, update, delete, CreateIndex)
// returns ErrReadOnly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "vorn/inserter.h"
#include "vorn/types.h"

namespace vorn {

namespace internal {
struct TableImpl;
}

// One index of a table, as its definition stands.
struct IndexInfo {
  std::string Name;
  IndexType Type = 0;
  std::vector<uint8_t> Fields;  // field ids; the first one keys the index
};

class Table {
 public:
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The table's name, as stored (at most 24 bytes).
  std::string Name() const;

  // Inserts a row and returns its primary key id (ids are never given out twice). Each
  // field takes the first value naming it; a field without a value is stored as zeros.
  // Errors: ErrFieldValueKind, ErrFieldValueRange, ErrKeyExists (a primary index already
  // holds the key), ErrRowIDsExhausted, ErrClosed.
  std::pair<uint64_t, Error> InsertRow(std::span<const FieldValue> values);
  std::pair<uint64_t, Error> InsertRow(std::initializer_list<FieldValue> values) {
    return InsertRow(std::span<const FieldValue>(values.begin(), values.size()));
  }
  // A builder for one row.
  Inserter Insert();

  // The row the named index finds under key, as field values in slot order; key uses the
  // field's row encoding (see EncodeKey). ErrFieldNotFound when nothing is found.
  std::pair<std::vector<FieldValue>, Error> SearchByIndex(std::string_view idxName, ByteView key);
  // Deletes the row the named index finds under key, from every index of the table.
  // ErrNotFound when the index or the key is unknown.
  Error DeleteRow(std::string_view idxName, ByteView key);
  // Replaces the whole row the named index finds under key (fields without a value become
  // zeros); every index then finds the new row. ErrFieldNotFound when there is none.
  Error UpdateRow(std::string_view idxName, ByteView key, std::span<const FieldValue> values);
  Error UpdateRow(std::string_view idxName, ByteView key, std::initializer_list<FieldValue> values) {
    return UpdateRow(idxName, key, std::span<const FieldValue>(values.begin(), values.size()));
  }

  // Defines an index over the given field ids (the first one is its key); rows inserted
  // earlier are not added to it. Errors: ErrIndexFieldCount, ErrIndexNameTooLong,
  // ErrIndexExists, ErrIndexFieldNotInTable, ErrRowIndexNotFirstField (a time or primary
  // index keyed by another field than the first), ErrClosed.
  Error CreateIndex(std::string_view idxName, IndexType typ, std::span<const uint8_t> fields);
  Error CreateIndex(std::string_view idxName, IndexType typ, std::initializer_list<uint8_t> fields) {
    return CreateIndex(idxName, typ, std::span<const uint8_t>(fields.begin(), fields.size()));
  }

  // Rows inserted minus rows deleted.
  uint64_t TotalRows() const;

  // ---- Schema ----
  // The table's fields, in field-id order. A field whose type byte has bit 7 set is hidden:
  // it keeps its id but rows never show it.
  std::vector<FieldInfo> Fields() const;
  // The table's indexes, in the order they were defined.
  std::vector<IndexInfo> Indexes() const;

 private:
  friend struct internal::TableImpl;
  explicit Table(std::unique_ptr<internal::TableImpl> impl);

  std::unique_ptr<internal::TableImpl> impl_;
};

}  // namespace vorn
