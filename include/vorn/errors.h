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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

class Error {
 public:
  Error() = default;

  // A fixed error with its own identity; define each once, as a global constant.
  static Error Named(std::string_view message) { return Error(std::string(message), 0, false); }
  // A one-off error whose message is built at the point of failure.
  static Error New(std::string message) { return Error(std::move(message), 0, false); }
  // A platform error: errno and its message, unchanged.
  static Error FromErrno(int errnum);
  // Damage found in a page (or the header, page 0) read from disk.
  static Error Corrupt(uint32_t pageID, std::string_view what);

  // True when this value holds an error (the Go-style `if (err)`).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& Message() const;
  // errno of a platform error, 0 otherwise.
  int Errno() const { return rep_ ? rep_->errnum : 0; }
  bool IsCorrupt() const { return rep_ && rep_->corrupt; }

  // Identity: the same named error, or copies of the same one-off error.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    int errnum;
    bool corrupt;
  };
  Error(std::string message, int errnum, bool corrupt)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), errnum, corrupt})) {}

  std::shared_ptr<const Rep> rep_;
};

// ---- The named errors an operation of the public API can return. ----

// Opening a file, and using one after Close.
// A header that is not ours: wrong magic, version or page size.
inline const Error ErrNotVornFile = Error::Named("not a vorn database file");
// A file too short to hold the 4096-byte header page.
inline const Error ErrShortFile = Error::Named("file is shorter than the header page");
// The database was closed.
inline const Error ErrClosed = Error::Named("database is closed");
// Another handle has the file open in a conflicting way: any other handle, for a
// read-write open; a read-write one, for a read-only open. In this process or another.
inline const Error ErrLocked = Error::Named("database is locked by another handle");
// A write (or an index or table definition) on a database opened with Options::readOnly.
inline const Error ErrReadOnly = Error::Named("database is opened read-only");

// Tables: a name over 24 bytes, a name in use, 0 or over 254 fields, a schema too large
// for its catalog page.
inline const Error ErrTableNameTooLong = Error::Named("表名过长");
inline const Error ErrTableExists = Error::Named("表已存在");
inline const Error ErrInvalidFieldCount = Error::Named("字段数量非法");
inline const Error ErrFieldAllocateTooLarge = Error::Named("字段分配空间过大");
// Field names are stored with a one-byte length.
inline const Error ErrFieldNameTooLong = Error::Named("field name longer than 255 bytes");
// A schema version names a field id that is not in the master field list.
inline const Error ErrCorruptSchema =
    Error::Named("corrupt schema: a version names a field that is not in the master field list");

// Indexes: 0 or over 16 fields, a name in use.
inline const Error ErrIndexFieldCount = Error::Named("索引字段数量必须在 1-16 之间");
inline const Error ErrIndexExists = Error::Named("索引已存在");
// Names are kept in a 24-byte field; a longer one could not be told apart on disk.
inline const Error ErrIndexNameTooLong = Error::Named("index name longer than 24 bytes");
// An index definition names a field id the table does not have.
inline const Error ErrIndexFieldNotInTable = Error::Named("index field id is not a field of the table");
// A time or primary index keyed by a field other than the table's first one.
inline const Error ErrRowIndexNotFirstField = Error::Named("time and primary indexes must be keyed by the first field");

// Rows.
// A value whose kind cannot be stored in its integer field (a byte string for an int32
// field, say).
inline const Error ErrFieldValueKind = Error::Named("field value kind does not match field type");
// An integer value outside the range of its field's type (300 for an int8 field, say).
inline const Error ErrFieldValueRange = Error::Named("field value out of range for field type");
// A search found no row.
inline const Error ErrFieldNotFound = Error::Named("字段未找到");
// The common result for a missing key or row.
inline const Error ErrNotFound = Error::Named("key not found");
// Insert of a key that the index already holds: the row is refused, nothing allocated.
inline const Error ErrKeyExists = Error::Named("key already exists");
// The table has handed out every primary key id its 40-bit counter can hold.
inline const Error ErrRowIDsExhausted = Error::Named("no primary key ids left in this table");

}  // namespace vorn
