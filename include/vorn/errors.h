// Error values.
//
// An operation that can fail returns an Error as its last result: alone, inside a
// std::pair<T, Error>, or as the `err` member of a small result struct. An Error that
// holds nothing means success.
//
//   if (auto err = db.Commit()) return err;        // true when it holds an error
//   if (err == core::ErrTableExists) ...           // named errors compare by identity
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

}  // namespace vorn
