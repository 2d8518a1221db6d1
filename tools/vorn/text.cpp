/*
 * Turns stored values into text and text back into values. BytesText and ParseBytes form a pair
 * over one escape scheme, and ValueText picks the form by the variant's type. CsvField and
 * JsonString only add quoting and escapes, so bytes from 0x80 up pass through them unchanged.
 * CsvReader is the stateful part: it pulls characters through Get, and its line count and
 * read-ahead bytes carry over from one Next call to the next.
 */
#include "tools/vorn/text.h"

#include <charconv>
#include <istream>
#include <type_traits>
#include <variant>

namespace vorn::tool {

namespace {
const char* kHex = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string BytesText(ByteView b) {
  // Only zeros at the end go: 41 00 42 00 becomes A\x00B, and ParseBytes gives back three bytes,
  // without the padding.
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) n--;
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const uint8_t c = b[i];
    if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      s += "\\x";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

std::optional<Bytes> ParseBytes(std::string_view t) {
  Bytes out;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] != '\\') {
      out.push_back(static_cast<uint8_t>(t[i]));
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '\\') {
      out.push_back('\\');
      // The loop's own i++ steps over the backslash, so only the rest of the escape is skipped
      // here.
      i++;
    } else if (i + 3 < t.size() && t[i + 1] == 'x' && HexDigit(t[i + 2]) >= 0 && HexDigit(t[i + 3]) >= 0) {
      out.push_back(static_cast<uint8_t>(HexDigit(t[i + 2]) * 16 + HexDigit(t[i + 3])));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<uint64_t> ParseUnsigned(std::string_view t) {
  uint64_t v = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, v);
  // from_chars stops quietly at the first non-digit, so 12x would yield 12 without the check
  // against end.
  if (t.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Bytes>) {
          return BytesText(x);
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          return std::to_string(static_cast<unsigned>(x));
        } else {
          return std::to_string(x);
        }
      },
      v);
}

std::string CsvField(std::string_view s) {
  const bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The test uses the unsigned value because a signed char from 0x80 up is negative and
        // would count as below 0x20.
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

int CsvReader::Get() {
  if (pending_.empty()) return in_.get();
  const int c = static_cast<unsigned char>(pending_.front());
  pending_.erase(0, 1);
  return c;
}

bool CsvReader::Next(std::vector<std::string>& fields, std::string& error) {
  fields.clear();
  error.clear();
  if (!started_) {
    started_ = true;
    // Spreadsheets write one ahead of UTF-8 text; it is no part of the first field's name.
    const std::string_view bom = "\xef\xbb\xbf";
    size_t n = 0;
    // Peeking first leaves a mismatching byte in the stream. The bytes already matched go to
    // pending_, and Get hands them out before reading on.
    while (n < bom.size() && in_.peek() == static_cast<unsigned char>(bom[n])) {
      in_.get();
      n++;
    }
    if (n < bom.size()) pending_ = bom.substr(0, n);
  }
  int c = Get();
  if (c == EOF) return false;
  recordLine_ = line_;
  std::string cur;
  bool quoted = false, wasQuoted = false;
  for (;; c = Get()) {
    if (quoted) {
      if (c == EOF) {
        error = "unterminated quoted field";
        fields.push_back(cur);
        return true;
      }
      if (c == '"') {
        // Peeking at in_ directly works because pending_ holds no quote and is drained before one
        // can be read.
        if (in_.peek() == '"') {
          in_.get();
          cur += '"';
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') line_++;
        cur += static_cast<char>(c);
      }
      continue;
    }
    if (c == EOF || c == '\n') {
      if (c == '\n') line_++;
      // Drops the CR of a CRLF after an unquoted field; a CR inside quotes is data and stays. An
      // empty line gives one empty field.
      if (!wasQuoted && !cur.empty() && cur.back() == '\r') cur.pop_back();
      fields.push_back(cur);
      return true;
    }
    if (c == ',') {
      fields.push_back(cur);
      cur.clear();
      wasQuoted = false;
    } else if (c == '"' && cur.empty() && !wasQuoted) {
      // A quote opens quoting only at the start of a field; in a"b it is kept as an ordinary
      // character.
      quoted = wasQuoted = true;
    } else if (c == '\r' && wasQuoted && in_.peek() == '\n') {
      // the CR of a CRLF after a quoted field
    } else {
      cur += static_cast<char>(c);
    }
  }
}

}  // namespace vorn::tool
