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

#include "vorn/appender.h"
#include "vorn/errors.h"
#include "vorn/inserter.h"
#include "vorn/scan.h"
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
  // Errors: ErrUnknownField (a value naming a field the table does not have),
  // ErrFieldValueKind, ErrFieldValueRange, ErrNoRowIndex (the table has no time or primary
  // index to hold the row), ErrKeyExists (a primary index already holds the key),
  // ErrRowIDsExhausted, ErrClosed.
  std::pair<uint64_t, Error> InsertRow(std::span<const FieldValue> values);
  std::pair<uint64_t, Error> InsertRow(std::initializer_list<FieldValue> values) {
    return InsertRow(std::span<const FieldValue>(values.begin(), values.size()));
  }
  // A builder for one row.
  Inserter Insert();

  // The row the named index finds under key, as field values in slot order; key uses the
  // field's row encoding (see EncodeKey). ErrFieldNotFound when nothing is found,
  // ErrIndexNotFound when the table has no index of that name, ErrKeyWrongLength when key
  // is not as long as the index's field.
  std::pair<std::vector<FieldValue>, Error> SearchByIndex(std::string_view idxName, ByteView key);
  // Deletes the row the named index finds under key, from every index of the table.
  // ErrNotFound when the key is unknown (kind NotFound, as for search and update);
  // ErrIndexNotFound, ErrKeyWrongLength as for SearchByIndex.
  Error DeleteRow(std::string_view idxName, ByteView key);
  // Replaces the whole row the named index finds under key (fields without a value become
  // zeros); every index then finds the new row. ErrFieldNotFound when there is none;
  // ErrIndexNotFound, ErrKeyWrongLength as for SearchByIndex; value errors as InsertRow's.
  Error UpdateRow(std::string_view idxName, ByteView key, std::span<const FieldValue> values);
  Error UpdateRow(std::string_view idxName, ByteView key, std::initializer_list<FieldValue> values) {
    return UpdateRow(idxName, key, std::span<const FieldValue>(values.begin(), values.size()));
  }
  // The same three with the key as a typed value (vorn/scan.h: a uint64_t timestamp, an
  // integer for an integer field, a byte string for a byte field), encoded by the type of
  // the index's field. An unknown index name gives ErrIndexNotFound; a key of the wrong type
  // ErrKeyType; an integer the field cannot hold ErrFieldValueRange.
  std::pair<std::vector<FieldValue>, Error> SearchByIndex(std::string_view idxName, const Key& key);
  Error DeleteRow(std::string_view idxName, const Key& key);
  Error UpdateRow(std::string_view idxName, const Key& key, std::span<const FieldValue> values);
  Error UpdateRow(std::string_view idxName, const Key& key, std::initializer_list<FieldValue> values) {
    return UpdateRow(idxName, key, std::span<const FieldValue>(values.begin(), values.size()));
  }
  // Overloads that keep an encoded key (Bytes) on the byte-key path.
  std::pair<std::vector<FieldValue>, Error> SearchByIndex(std::string_view idxName, const Bytes& key) {
    return SearchByIndex(idxName, ByteView(key));
  }
  Error DeleteRow(std::string_view idxName, const Bytes& key) { return DeleteRow(idxName, ByteView(key)); }
  Error UpdateRow(std::string_view idxName, const Bytes& key, std::initializer_list<FieldValue> values) {
    return UpdateRow(idxName, ByteView(key), std::span<const FieldValue>(values.begin(), values.size()));
  }

  // Defines an index over the given field ids (the first one is its key) and gives it
  // every row the table already holds, in the same statement: an error while filling it
  // (ErrKeyExists for a primary index over duplicate keys) leaves no index. Errors: ErrIndexFieldCount, ErrIndexNameTooLong,
  // ErrNameHasZeroByte, ErrIndexExists, ErrIndexFieldNotInTable, ErrRowIndexNotFirstField (a time or primary
  // index keyed by another field than the first), ErrClosed.
  Error CreateIndex(std::string_view idxName, IndexType typ, std::span<const uint8_t> fields);
  Error CreateIndex(std::string_view idxName, IndexType typ, std::initializer_list<uint8_t> fields) {
    return CreateIndex(idxName, typ, std::span<const uint8_t>(fields.begin(), fields.size()));
  }

  // ---- Writing in batches ----
  // Inserts rows in one statement: every one of them or, on any error, none. Each row is
  // checked as InsertRow checks it. Returns the id of the first row; the others follow it
  // one by one. No rows: {0, no error}.
  std::pair<uint64_t, Error> InsertRows(std::span<const std::vector<FieldValue>> rows);
  // An appender (vorn/appender.h) for rows whose values come in the order of `fields`.
  // ErrUnknownField for a name the table does not have; ErrClosed.
  std::pair<Appender, Error> NewAppender(std::span<const std::string> fields,
                                         size_t batchRows = DefaultAppenderBatchRows);
  std::pair<Appender, Error> NewAppender(std::initializer_list<std::string> fields,
                                         size_t batchRows = DefaultAppenderBatchRows) {
    return NewAppender(std::span<const std::string>(fields.begin(), fields.size()), batchRows);
  }
  // ---- end of writing in batches ----

  // Rows inserted minus rows deleted.
  uint64_t TotalRows() const;

  // ---- Reading ---- (vorn/scan.h, docs/reading.md)

  // The rows of the named index, in its order; narrow with the scan's setters.
  RowScan Scan(std::string_view idxName);
  // Every row, in the order of the table's first time or primary index.
  RowScan ScanAll();
  // The row with the smallest / largest timestamp of the named time index (nullopt for an
  // empty index). Reads the chain's pages up to the last and one or two data pages.
  std::pair<std::optional<RowCopy>, Error> First(std::string_view timeIdx);
  std::pair<std::optional<RowCopy>, Error> Last(std::string_view timeIdx);
  // The number of rows of the named time index with from <= ts < to, without decoding them.
  std::pair<uint64_t, Error> Count(std::string_view timeIdx, TimeRange range = {});
  // Per bucket of `width` time units in range: count, min, max, sum, mean, first and last
  // of the integer field `field`, read from the data pages in place. Buckets start at
  // range.from + k * width (at multiples of width when from is open); empty buckets are
  // left out. Errors: ErrBucketWidth, ErrBoundsOrder, ErrFieldNotInteger, ErrIndexNotFound,
  // ErrScanKind (not a time index).
  std::pair<std::vector<Bucket>, Error> Aggregate(std::string_view timeIdx, TimeRange range, uint64_t width,
                                                  std::string_view field);
  // ---- Retention ----
  // Deletes every row whose timestamp, as the named time index holds it, lies in
  // [from, to), from every index of the table, as one statement, and returns how many
  // rows went. The time index's data pages that hold only such rows are released whole;
  // the table's other indexes lose the rows' entries one by one. from == to deletes
  // nothing. Errors: ErrIndexNotFound (no index of that name), ErrScanKind (an index of
  // another kind), ErrBoundsOrder (from > to), ErrClosed, ErrReadOnly; on any error
  // nothing is deleted.
  std::pair<uint64_t, Error> DeleteRange(std::string_view timeIndex, uint64_t from, uint64_t to);
  // Deletes every row older than ts (timestamp < ts): DeleteRange(timeIndex, 0, ts).
  std::pair<uint64_t, Error> DeleteBefore(std::string_view timeIndex, uint64_t ts) {
    return DeleteRange(timeIndex, 0, ts);
  }
  // ---- end Retention ----
  // ---- Schema ----
  // The table's fields, in field-id order. A field whose type byte has bit 7 set is hidden:
  // it keeps its id but rows never show it.
  std::vector<FieldInfo> Fields() const;
  // The table's indexes, in the order they were defined.
  std::vector<IndexInfo> Indexes() const;

 private:
  friend struct internal::TableImpl;
  friend struct internal::ScanImpl;
  friend class Appender;
  std::pair<uint64_t, Error> insertEncoded(std::span<const uint8_t> rows, size_t rowSize, uint8_t version);
  explicit Table(std::unique_ptr<internal::TableImpl> impl);

  std::unique_ptr<internal::TableImpl> impl_;
};

}  // namespace vorn
