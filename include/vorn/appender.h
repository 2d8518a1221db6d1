// An appender: rows handed over one by one, inserted in batches.
//
//   auto [app, err] = table->NewAppender({"TS", "Temp"});     // the order of each row's values
//   for (...) if (Error e = app.Append({uint64_t{ts}, int32_t{t}})) ...
//   if (Error e = app.Flush()) ...                             // the rows still buffered
//
// Append checks and encodes a row at once (ErrFieldValueKind, ErrFieldValueRange,
// ErrValueCount) and keeps it; every batchRows rows it inserts the batch as one statement,
// as Table::InsertRows does: all of the batch or, on an error, none of it (the batch is
// dropped and the error returned). Flush inserts what is buffered. The destructor flushes
// too but cannot report an error: call Flush. Rows get their ids at insert time, in the
// order appended. An appender belongs to one thread; it must not outlive its table's
// database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn {

class Table;

// Rows an appender buffers before it inserts them, unless told otherwise.
inline constexpr size_t DefaultAppenderBatchRows = 8192;

class Appender {
 public:
  // An appender for no table: every call returns ErrClosed.
  Appender() = default;
  ~Appender();
  Appender(Appender&& other) noexcept;
  Appender& operator=(Appender&& other) noexcept;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Adds one row: values[i] for the appender's i-th field.
  Error Append(std::span<const Value> values);
  Error Append(std::initializer_list<Value> values) {
    return Append(std::span<const Value>(values.begin(), values.size()));
  }
  // Inserts the buffered rows as one statement; nothing buffered: nothing done.
  Error Flush();
  // Rows appended and not yet inserted.
  size_t Pending() const { return rowSize_ == 0 ? 0 : rows_.size() / rowSize_; }

 private:
  friend class Table;

  Table* table_ = nullptr;
  std::vector<uint8_t> fieldIDs_;
  size_t batchRows_ = DefaultAppenderBatchRows;
  // The row layout captured when the appender was made (slot offset, width, type per
  // field id), and the encoded rows waiting.
  struct Slot {
    uint32_t offset = 0;
    uint16_t width = 0;
    uint8_t type = 0;
  };
  std::vector<Slot> slots_;
  uint8_t version_ = 0;
  size_t rowSize_ = 0;
  std::vector<uint8_t> rows_;
};

}  // namespace vorn
