// Error values.
//
// An operation that can fail returns an Error as its last result: alone, inside a
// std::pair<T, Error>, or as the `err` member of a small result struct. An Error that
// holds nothing means success.
//
//   if (auto err = db.Commit()) return err;        // true when it holds an error
//   if (err == ErrTableExists) ...           // named errors compare by identity
//
// Named errors are created once (Error::Named) and compared by identity: two named
// errors with the same text are still different errors. Platform errors carry errno
// and its strerror text unchanged. Corruption found in a page read from disk is
// reported as "corrupt page N: ..." and can be recognised with IsCorrupt().
//
// Every error also answers which kind it is, so that a caller can branch without
// comparing texts or listing every named error:
//
//   if (err.Kind() == vorn::ErrorKind::NotFound) ...   // a missing row, whichever call
//
// Success has the kind None; an error made without a kind has Other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

// What went wrong, coarsely. Named errors keep their own identity; the kind groups them.
enum class ErrorKind : uint8_t {
  None = 0,         // success
  Other,            // none of the kinds below
  NotFound,         // no such row or key
  AlreadyExists,    // a table, index or key already there
  InvalidArgument,  // input that cannot mean what it says
  Corrupt,          // damage in the file (or a file that is not a database)
  IO,               // the operating system refused a read, write, sync or open
  Locked,           // another handle holds the file, or a transaction is already open
  Closed,           // the database was closed
  TooLarge,         // a size or count past a limit (see the error's text for which)
  ReadOnly,         // a write on a read-only database
};

class Error {
 public:
  Error() = default;

  // A fixed error with its own identity; define each once, as a global constant.
  static Error Named(std::string_view message, ErrorKind kind = ErrorKind::Other) {
    return Error(std::string(message), 0, kind);
  }
  // A one-off error whose message is built at the point of failure.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Other) {
    return Error(std::move(message), 0, kind);
  }
  // A platform error: errno and its message, unchanged; kind IO.
  static Error FromErrno(int errnum);
  // Damage found in a page (or the header, page 0) read from disk; kind Corrupt.
  static Error Corrupt(uint32_t pageID, std::string_view what);

  // True when this value holds an error (the Go-style `if (err)`).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& Message() const;
  // errno of a platform error, 0 otherwise.
  int Errno() const { return rep_ ? rep_->errnum : 0; }
  bool IsCorrupt() const { return rep_ && rep_->kind == ErrorKind::Corrupt; }
  // The kind of error; None for success.
  ErrorKind Kind() const { return rep_ ? rep_->kind : ErrorKind::None; }

  // Identity: the same named error, or copies of the same one-off error.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    int errnum;
    ErrorKind kind;
  };
  Error(std::string message, int errnum, ErrorKind kind)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), errnum, kind})) {}

  std::shared_ptr<const Rep> rep_;
};

// ---- The named errors an operation of the public API can return. ----

// Opening a file, and using one after Close.
// A header that is not ours: wrong magic, version or page size.
inline const Error ErrNotVornFile =
    Error::Named("not a vorn database file", ErrorKind::Corrupt);
// A file too short to hold the 4096-byte header page.
inline const Error ErrShortFile =
    Error::Named("file is shorter than the header page", ErrorKind::Corrupt);
// The database was closed.
inline const Error ErrClosed =
    Error::Named("database is closed", ErrorKind::Closed);
// Another handle has the file open in a conflicting way: any other handle, for a
// read-write open; a read-write one, for a read-only open. In this process or another.
inline const Error ErrLocked =
    Error::Named("database is locked by another handle", ErrorKind::Locked);
// A write (or an index or table definition) on a database opened with Options::readOnly.
inline const Error ErrReadOnly =
    Error::Named("database is opened read-only", ErrorKind::ReadOnly);

// Tables: a name over 24 bytes, a name in use, 0 or over 254 fields, a schema too large
// for its catalog page.
inline const Error ErrTableNameTooLong =
    Error::Named("表名过长", ErrorKind::InvalidArgument);
inline const Error ErrTableExists =
    Error::Named("表已存在", ErrorKind::AlreadyExists);
inline const Error ErrInvalidFieldCount =
    Error::Named("字段数量非法", ErrorKind::InvalidArgument);
inline const Error ErrFieldAllocateTooLarge =
    Error::Named("字段分配空间过大", ErrorKind::TooLarge);
// A table or index name with a zero byte: its stored name ends at the first one, so it
// would be found under another name (and a second could be made under the same one).
inline const Error ErrNameHasZeroByte =
    Error::Named("table or index name contains a zero byte", ErrorKind::InvalidArgument);
// Field names are stored with a one-byte length.
inline const Error ErrFieldNameTooLong =
    Error::Named("field name longer than 255 bytes", ErrorKind::InvalidArgument);
// A table whose rows (the version byte and every field's slot, after the 8-byte id) would
// not fit an empty data page: it could hold no row.
inline const Error ErrRowWiderThanPage =
    Error::Named("rows of these fields would not fit a data page", ErrorKind::TooLarge);
// A schema version names a field id that is not in the master field list.
inline const Error ErrCorruptSchema =
    Error::Named("corrupt schema: a version names a field that is not in the master field list", ErrorKind::Corrupt);

// Indexes: 0 or over 16 fields, a name in use.
inline const Error ErrIndexFieldCount =
    Error::Named("索引字段数量必须在 1-16 之间", ErrorKind::InvalidArgument);
inline const Error ErrIndexExists =
    Error::Named("索引已存在", ErrorKind::AlreadyExists);
// Names are kept in a 24-byte field; a longer one could not be told apart on disk.
inline const Error ErrIndexNameTooLong =
    Error::Named("index name longer than 24 bytes", ErrorKind::InvalidArgument);
// An index definition names a field id the table does not have.
inline const Error ErrIndexFieldNotInTable =
    Error::Named("index field id is not a field of the table", ErrorKind::InvalidArgument);
// A time or primary index keyed by a field other than the table's first one.
inline const Error ErrRowIndexNotFirstField =
    Error::Named("time and primary indexes must be keyed by the first field", ErrorKind::InvalidArgument);

// Rows.
// A value whose kind cannot be stored in its field (a byte string for an int32 field, an
// integer for a byte field).
inline const Error ErrFieldValueKind =
    Error::Named("field value kind does not match field type", ErrorKind::InvalidArgument);
// An integer value outside the range of its field's type (300 for an int8 field, say).
inline const Error ErrFieldValueRange =
    Error::Named("field value out of range for field type", ErrorKind::InvalidArgument);
// A search found no row.
inline const Error ErrFieldNotFound =
    Error::Named("字段未找到", ErrorKind::NotFound);
// The common result for a missing key or row.
inline const Error ErrNotFound =
    Error::Named("key not found", ErrorKind::NotFound);
// Insert of a key that the index already holds: the row is refused, nothing allocated.
inline const Error ErrKeyExists =
    Error::Named("key already exists", ErrorKind::AlreadyExists);
// A name that is not a field of the table, in a value given for a row.
inline const Error ErrUnknownField =
    Error::Named("value names a field the table does not have", ErrorKind::InvalidArgument);
// An insert into a table without a time or primary index: no index could hold the row.
inline const Error ErrNoRowIndex =
    Error::Named("table has no time or primary index to hold rows", ErrorKind::InvalidArgument);
// A search, update or delete through an index name the table does not have.
inline const Error ErrIndexNotFound = Error::Named("no index of that name", ErrorKind::InvalidArgument);
// A key whose length is not the width of its index's field (see EncodeKey).
inline const Error ErrKeyWrongLength =
    Error::Named("key length does not match the index's field", ErrorKind::InvalidArgument);
// An appender's row with another number of values than the appender has fields.
inline const Error ErrValueCount =
    Error::Named("number of values does not match the appender's fields", ErrorKind::InvalidArgument);
// The table has handed out every primary key id its 40-bit counter can hold.
inline const Error ErrRowIDsExhausted =
    Error::Named("no primary key ids left in this table", ErrorKind::TooLarge);

// Reading (vorn/scan.h) and retention deletes.
// A key of the wrong type for the index's field (an integer for a byte field, say).
inline const Error ErrKeyType =
    Error::Named("key of the wrong type for the index's field", ErrorKind::InvalidArgument);
// A scan, count, aggregate or retention delete of a kind the index cannot serve (a prefix
// scan of a B+tree, a time range of a secondary index).
inline const Error ErrScanKind =
    Error::Named("the index cannot serve this kind of scan", ErrorKind::InvalidArgument);
// A range whose lower bound is above its upper bound.
inline const Error ErrBoundsOrder = Error::Named("scan bounds: from is above to", ErrorKind::InvalidArgument);
// An aggregate with a bucket width of 0.
inline const Error ErrBucketWidth = Error::Named("bucket width must be above 0", ErrorKind::InvalidArgument);
// A field the table does not have, or not an integer field where one is needed.
inline const Error ErrFieldNotInteger = Error::Named("no integer field of that name", ErrorKind::InvalidArgument);

// Transactions (vorn/transaction.h).
// Begin while the database's one transaction is open; Commit on the database while one is.
inline const Error ErrTransactionOpen = Error::Named("a transaction is already open", ErrorKind::Locked);
// Commit or Rollback of a transaction that has already ended.
inline const Error ErrTransactionDone =
    Error::Named("transaction already committed or rolled back", ErrorKind::InvalidArgument);
// An open transaction would hold more pages than Options::maxTransactionPages allows; the
// operation that crossed the limit is undone, the transaction stays open as it was.
inline const Error ErrTransactionTooLarge =
    Error::Named("transaction too large: more pages than Options::maxTransactionPages", ErrorKind::TooLarge);

}  // namespace vorn
