// Reading a table back: iterators over an index, first and last rows, counts and
// time-bucket aggregates (docs/reading.md).
//
//   for (const vorn::RowView& row : table->Scan("idx_ts").From(uint64_t{1000}).To(uint64_t{2000})) {
//     uint64_t ts = row.Uint(0);
//   }
//
// A scan is built by Table::Scan (one index) or Table::ScanAll (the whole table) and
// narrowed with its setters before the loop starts. Every setter is optional.
//
// Order. A time index yields rows by (timestamp, row id); a primary index by key; a
// secondary B+tree or a composite index by (key, row id). Keys compare as their encoded
// bytes (big-endian integers), so in a signed field's index a negative value sorts after
// the non-negative ones.
//
// Writes during a scan. A scan never holds the database's lock between steps: it takes
// the lock, reads a batch of rows (a data page's worth or more), copies them and lets the
// lock go. Every batch seeks again from the last row it returned. So it never returns a
// row twice, never skips a row that existed throughout the scan, and may or may not return
// rows inserted, updated or deleted while it ran.
//
// Errors. A scan the index cannot serve, an unknown index name, bounds of the wrong type
// and a damaged page met on the way end the loop; Err() then tells why. Damage is
// "corrupt page N: ..." (Error::IsCorrupt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn {

class Table;

namespace internal {
struct ScanImpl;
struct RowLayout;
}  // namespace internal

// A key given as a typed value, encoded by the type of the index's first field: an
// integer for an integer field (a timestamp is a uint64_t), a byte string for a byte
// field, or the already encoded bytes (Raw).
class Key {
 public:
  Key(uint64_t v) : v_(Int{false, v}) {}                               // NOLINT: implicit on purpose
  Key(uint32_t v) : v_(Int{false, v}) {}                               // NOLINT
  Key(int64_t v) : v_(Int{v < 0, static_cast<uint64_t>(v)}) {}         // NOLINT
  Key(int32_t v) : v_(Int{v < 0, static_cast<uint64_t>(int64_t{v})}) {}  // NOLINT
  Key(std::string_view bytes) : v_(Str{Bytes(bytes.begin(), bytes.end())}) {}  // NOLINT
  Key(const char* bytes) : Key(std::string_view(bytes)) {}            // NOLINT
  Key(const std::string& bytes) : Key(std::string_view(bytes)) {}     // NOLINT
  // A byte string for a byte field (at most the field's width; zero-padded to it).
  static Key ByteString(ByteView b) { return Key(Str{Bytes(b.begin(), b.end())}); }
  // Bytes in the field's row encoding, used as they are (the form EncodeKey returns). As a
  // scan's From, To or Equal they must be the field's width (else ErrKeyWrongLength).
  static Key Raw(ByteView b) { return Key(RawBytes{Bytes(b.begin(), b.end())}); }

  // The key in the row encoding of a field of this type. Errors: ErrKeyType (an integer
  // for a byte field or a byte string for an integer one), ErrFieldValueRange (an integer
  // the field cannot hold, a byte string longer than the field). As a prefix, a byte
  // string is not padded to the field's width.
  std::pair<Bytes, Error> Encode(FieldType type, bool asPrefix = false) const;

 private:
  struct Int {
    bool negative;
    uint64_t bits;  // two's complement when negative
  };
  struct Str {
    Bytes b;
  };
  struct RawBytes {
    Bytes b;
  };
  explicit Key(Str s) : v_(std::move(s)) {}
  explicit Key(RawBytes r) : v_(std::move(r)) {}
  std::variant<Int, Str, RawBytes> v_;
};

// One row of a scan, seen in the scan's buffer: valid until the loop's next step (copy
// what must live longer). Fields are numbered in the row's slot order, hidden fields left
// out, as SearchByIndex returns them. A number past FieldCount() (Find's -1 included), or
// a view of no row, reads as nothing: an empty name, slot and byte string, type 0, 0.
class RowView {
 public:
  RowView() = default;
  // The row's primary key id.
  uint64_t ID() const { return id_; }
  size_t FieldCount() const;
  const std::string& Name(size_t i) const;
  FieldType Type(size_t i) const;
  // Position of the field named name, or -1.
  int Find(std::string_view name) const;
  // The field's value (a byte field's bytes copied).
  Value Get(size_t i) const;
  // An integer field as a signed 64-bit number (0 for a byte field).
  int64_t Int(size_t i) const;
  // An integer field's bits as an unsigned number (the timestamp of an int64 field).
  uint64_t Uint(size_t i) const;
  // The field's slot in its row encoding, without a copy.
  ByteView Raw(size_t i) const;
  // Every field, decoded (a copy, the form SearchByIndex returns).
  std::vector<FieldValue> Fields() const;

 private:
  friend struct internal::ScanImpl;
  uint64_t id_ = 0;
  ByteView row_;  // the row bytes: version byte, then the slots
  const internal::RowLayout* layout_ = nullptr;
};

// A scan over one index (see the top of this file). Move-only; iterate it once (a scan
// moved from yields nothing, its setters do nothing and its Err() is ErrClosed). The
// setters of a temporary scan return the scan itself (not a reference to it), so that
// `for (auto& row : table->Scan("i").From(k))` keeps it alive through the loop.
class RowScan {
 public:
  RowScan(RowScan&&) noexcept;
  RowScan& operator=(RowScan&&) noexcept;
  ~RowScan();

  // Rows whose key is at least from (inclusive) / below to (exclusive). Time, primary
  // and secondary B+tree indexes.
  RowScan& From(Key from) &;
  RowScan From(Key from) && { return std::move(From(std::move(from))); }
  RowScan& To(Key to) &;
  RowScan To(Key to) && { return std::move(To(std::move(to))); }
  // Rows whose key equals key. Time, primary and secondary B+tree indexes.
  RowScan& Equal(Key key) &;
  RowScan Equal(Key key) && { return std::move(Equal(std::move(key))); }
  // Rows whose encoded key starts with prefix. Composite indexes (and B+trees of byte
  // fields).
  RowScan& Prefix(Key prefix) &;
  RowScan Prefix(Key prefix) && { return std::move(Prefix(std::move(prefix))); }
  // Largest first.
  RowScan& Descending(bool desc = true) &;
  RowScan Descending(bool desc = true) && { return std::move(Descending(desc)); }
  // At most n rows (0: no limit).
  RowScan& Limit(uint64_t n) &;
  RowScan Limit(uint64_t n) && { return std::move(Limit(n)); }

  class iterator {
   public:
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const RowView& operator*() const;
    const RowView* operator->() const { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const;

   private:
    friend class RowScan;
    explicit iterator(internal::ScanImpl* s) : s_(s) {}
    internal::ScanImpl* s_ = nullptr;
  };
  // Starts the scan (once; a second begin() continues where the first left).
  iterator begin();
  std::default_sentinel_t end() const { return {}; }

  // Why the loop ended early: nothing (it ran to its end), bad input, a read error or damage.
  const Error& Err() const;

 private:
  friend class Table;
  explicit RowScan(std::unique_ptr<internal::ScanImpl> impl);
  std::unique_ptr<internal::ScanImpl> impl_;
};

// A row copied out of the table: its id and its fields (as SearchByIndex returns them).
struct RowCopy {
  uint64_t ID = 0;
  std::vector<FieldValue> Fields;
};

// A time range: from <= ts < to; an absent bound is open.
struct TimeRange {
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
};

// One bucket of an aggregate: the rows with Start <= ts < Start + width. First and Last
// are the field's values in the rows of the smallest and largest (timestamp, row id).
struct Bucket {
  uint64_t Start = 0;
  uint64_t Count = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Sum = 0;  // wraps like int64_t on overflow
  double Mean = 0;  // of the values (not of Sum once it wrapped)
  int64_t First = 0;
  int64_t Last = 0;
};

}  // namespace vorn
