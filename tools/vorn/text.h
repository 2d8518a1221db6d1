// How the tool writes values as text and reads them back: byte fields, CSV and JSON.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/types.h"

namespace vorn::tool {

// A byte field as text: trailing zero bytes (the slot's padding) dropped, printable ASCII
// as is, a backslash as \\ and every other byte as \xNN. ParseBytes reverses it.
std::string BytesText(ByteView b);
// nullopt for a malformed escape.
std::optional<Bytes> ParseBytes(std::string_view text);

// A decimal number of 0 .. 2^64-1: digits only (no sign, no space), within range;
// nullopt for anything else.
std::optional<uint64_t> ParseUnsigned(std::string_view text);

// A value as text: integers in decimal, byte strings as BytesText.
std::string ValueText(const Value& v);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF, or starts or
// ends with a space; quotes inside doubled.
std::string CsvField(std::string_view s);
// One JSON string literal, quotes included.
std::string JsonString(std::string_view s);

// Reads CSV records (RFC 4180: quoted fields may hold commas, doubled quotes and line
// breaks) one at a time. A UTF-8 byte order mark before the first record is skipped.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}
  // The next record; false at the end of the input. error is set for an unterminated
  // quoted field.
  bool Next(std::vector<std::string>& fields, std::string& error);
  // The line the last record started on (1-based).
  uint64_t Line() const { return recordLine_; }

 private:
  int Get();

  std::istream& in_;
  uint64_t line_ = 1, recordLine_ = 0;
  bool started_ = false;
  std::string pending_;  // bytes read ahead looking for the byte order mark, not one after all
};

}  // namespace vorn::tool
