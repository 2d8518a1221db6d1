// vorn: look inside a Vorn database file, check it, measure it, get its rows out and put
// rows in. Every subcommand that only reads opens the file read-only.
//
//   vorn info FILE                     header, tables, fields, indexes, row counts
//   vorn check FILE                    the integrity check; exit status 0 only when sound
//   vorn stat FILE                     space per table and index
//   vorn dump FILE TABLE [--from T] [--to T] [--format csv|jsonl]
//   vorn import FILE TABLE CSV         rows in, from a CSV file with a header line
//
// Exit status: 0 success, 1 the check found problems or an import stopped at a bad line,
// 2 the file could not be used (missing, not a database, locked, unknown table, damaged)
// or standard output could not be written.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/field_types.h"
#include "db/check.h"
#include "db/db_impl.h"
#include "rows/row_codec.h"
#include "rows/table_impl.h"
#include "tools/vorn/rows.h"
#include "tools/vorn/text.h"
#include "vorn/check.h"
#include "vorn/db.h"

namespace vorn::tool {
namespace {

constexpr int kExitProblems = 1;
constexpr int kExitCannot = 2;

// A name from the file or a cell from the CSV as the tool prints it: as dump writes byte
// fields, so that no byte of it reaches a terminal as a control character.
std::string Shown(std::string_view s) {
  return BytesText(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Said on stderr with the program's name; returns the exit status to use.
int Fail(const std::string& what) {
  // Returning the status lets a caller report and leave in one statement, as in return Fail(text).
  std::cerr << "vorn: " << what << "\n";
  return kExitCannot;
}

std::string Describe(const std::string& path, const Error& err) {
  // The order matters: a file that is no database is named as such before the general damage test,
  // which would send the user to the check command. Errors that match no case keep their own
  // message after the path.
  if (err == ErrNotVornFile || err == ErrShortFile) return path + ": not a Vorn database (" + err.Message() + ")";
  if (err == ErrLocked) return path + ": locked: another program has it open for writing";
  if (err.IsCorrupt()) return path + ": damaged: " + err.Message() + " (run 'vorn check " + path + "')";
  return path + ": " + err.Message();
}

// 0 when path is a regular file; otherwise says why not and gives the exit status.
int RefuseOtherThanFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return 0;
  return Fail(path + (std::filesystem::exists(path, ec) ? ": not a regular file" : ": no such file"));
}

// Opens an existing file; never creates one.
std::pair<std::unique_ptr<DB>, int> OpenExisting(const std::string& path, bool readOnly) {
  if (int rc = RefuseOtherThanFile(path)) return {nullptr, rc};
  Options o;
  o.readOnly = readOnly;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto [db, err] = DB::Open(path, o);
  // A writer needs the file to itself: a reader holding it locks it out as well.
  if (err == ErrLocked && !readOnly) return {nullptr, Fail(path + ": locked: another program has it open")};
  if (err) return {nullptr, Fail(Describe(path, err))};
  return {std::move(db), 0};
}

std::pair<Table*, int> FindTable(DB& db, const std::string& path, const std::string& name) {
  Table* t = db.GetTable(name);
  if (t == nullptr) return {nullptr, Fail(path + ": no table named '" + Shown(name) + "'")};
  return {t, 0};
}

std::string Grouped(uint64_t n) {
  std::string s = std::to_string(n);
  // Commas go in from the right, so the positions still to be visited do not shift. 1234567 has 7
  // digits: i = 4 gives 1234,567, then i = 1 gives 1,234,567. Stopping at i = 0 keeps 123456 from
  // getting a leading comma.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string Size(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Divides until the value is below 1024 or the last unit is reached, so huge sizes stay in TiB.
  // 1023 prints as 1023 B without decimals, and 1536 is divided once and prints as 1.5 KiB.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string Time(int64_t ns) {
  // Integer division drops the fraction of a second: 1500000000 ns becomes 1 s and prints as
  // 1970-01-01 00:00:01 UTC.
  std::time_t s = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

const char* KindName(IndexType k) {
  switch (k) {
    case IndexTypeTime: return "time";
    case IndexTypePrimary: return "primary";
    case IndexTypeStr: return "string";
    case IndexTypeCompose: return "composite";
    case IndexTypeBTree: return "btree";
    default: return "unknown";
  }
}

std::string TypeName(uint8_t typeByte) {
  // The low seven bits are the type code and the top bit marks a hidden field. A byte of 0x85 is
  // looked up as code 5 and gets the hidden suffix; a code the lookup does not know is printed as
  // its number.
  const types::TypeInfo* ti = types::LookupType(typeByte & 0x7f);
  std::string s = ti ? std::string(ti->Name) : "type " + std::to_string(typeByte & 0x7f);
  if (typeByte & 0x80) s += " (hidden)";
  return s;
}

// A plain text table: columns padded to their widest cell, numbers right-aligned.
class TextTable {
 public:
  // The heading becomes row 0, so Print can rely on rows_[0] being there. It also fixes the number
  // of columns: a row passed to Add must not have more cells than the heading, because the widths
  // are sized from it.
  explicit TextTable(std::vector<std::string> head) : rows_{std::move(head)} {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(std::ostream& os) const {
    std::vector<size_t> w(rows_[0].size(), 0);
    for (const auto& r : rows_)
      for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], r[i].size());
    for (const auto& r : rows_) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) {
        // Only the first character is tested, so sizes such as 1.5 KiB and percentages align right
        // as well, and so does a name that begins with a digit. A cell indented with spaces counts
        // as text.
        const bool numeric = !r[i].empty() && (std::isdigit(static_cast<unsigned char>(r[i][0])) || r[i] == "-");
        const std::string pad(w[i] - r[i].size(), ' ');
        // The heading row is recognised by its address and stays left-aligned whatever it
        // contains.
        line += (numeric && &r != &rows_[0]) ? pad + r[i] : r[i] + pad;
        if (i + 1 < r.size()) line += "  ";
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      os << line << "\n";
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// ---- info ----

int Info(const std::string& path) {
  auto [db, rc] = OpenExisting(path, true);
  if (!db) return rc;
  internal::DBImpl& d = internal::DBImpl::Of(*db);
  const core::HeaderPage h = d.Header();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  std::cout << "file        " << path << "\n";
  std::cout << "size        " << Grouped(size) << " bytes (" << Size(size) << ")\n";
  std::cout << "pages       " << Grouped(h.NextFreePage > 2 ? h.NextFreePage - 2 : 0) << " of "
            << page::PageSize << " bytes allocated, " << Grouped(h.FreePageCount) << " of them free\n";
  std::cout << "created     " << Time(h.CreateTime) << "\n";
  std::cout << "modified    " << Time(h.ModifyTime) << "\n";
  std::cout << "transaction " << h.NextTxnID << " next\n";
  std::cout << "checksums   "
            << ((h.GlobalFlags & core::FlagEveryPageMarked) != 0 ? "on every page"
                                                                 : "on the pages written with them (older pages are read unchecked)")
            << "\n";
  std::vector<Table*> tables = db->Tables();
  std::cout << "tables      " << tables.size() << "\n";
  for (Table* t : tables) {
    const core::TableState& s = internal::TableImpl::Of(*t).state;
    std::cout << "\ntable " << Shown(s.Name()) << ": " << Grouped(s.info.TotalRows) << " rows, next row id "
              << s.NextRowID() << ", row size " << s.info.RowSize << " bytes\n";
    TextTable fields({"  FIELD", "NAME", "TYPE"});
    for (size_t i = 0; i < s.Field.size(); i++) {
      fields.Add({"  " + std::to_string(i), Shown(s.Field[i].FieldName), TypeName(s.Field[i].FieldType)});
    }
    fields.Print(std::cout);
    TextTable idx({"  INDEX", "KIND", "KEY", "ENTRY PAGE", "FIRST ROW ID"});
    bool any = false;
    for (const core::IndexMeta& m : s.indexMeta.Metas()) {
      if (!m.Live()) continue;
      any = true;
      const uint8_t f = m.FieldIDs[0];
      idx.Add({"  " + Shown(m.Name()), KindName(m.IndexType), f < s.Field.size() ? Shown(s.Field[f].FieldName) : "?",
               std::to_string(m.EntryPage), m.FirstRowID ? std::to_string(m.FirstRowID) : "-"});
    }
    if (any) {
      idx.Print(std::cout);
    } else {
      std::cout << "  no indexes\n";
    }
  }
  return 0;
}

// ---- check ----

int Check(const std::string& path, bool quiet) {
  if (int rc = RefuseOtherThanFile(path)) return rc;
  auto [rep, err] = CheckFile(path);
  if (err) return Fail(Describe(path, err));
  for (const CheckProblem& p : rep.problems) std::cout << Shown(p.Text()) << "\n";
  if (rep.ok()) {
    if (!quiet) {
      std::cout << path << ": sound (" << Grouped(rep.pages) << " pages, " << rep.tables << (rep.tables == 1 ? " table, " : " tables, ")
                << Grouped(rep.rows) << " rows)\n";
    }
    return 0;
  }
  std::cout << path << ": " << rep.problems.size() << (rep.problems.size() == 1 ? " problem" : " problems")
            << " found\n";
  return kExitProblems;
}

// ---- stat ----

std::string Fill(uint64_t used, uint64_t pages) {
  // Avoids a division by zero for an index that has no pages. Otherwise the result is used bytes
  // over the bytes of all its pages: one page's worth of bytes spread over two pages gives 50%.
  if (pages == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(used) / (static_cast<double>(pages) * page::PageSize));
  return buf;
}

int Stat(const std::string& path) {
  auto [db, rc] = OpenExisting(path, true);
  if (!db) return rc;
  internal::DBImpl& d = internal::DBImpl::Of(*db);
  std::pair<inspect::Survey, Error> r;
  {
    std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
    r = inspect::Inspect(d, inspect::SurveyOptions{.expectNoLog = false});
  }
  if (r.second) return Fail(Describe(path, r.second));
  const inspect::Survey& s = r.first;
  TextTable tt({"TABLE", "INDEX", "KIND", "PAGES", "SIZE", "USED", "FILL", "DEPTH", "CHAIN", "ENTRIES", "ROWS"});
  uint64_t allPages = 0;
  for (const inspect::TableSpace& t : s.tables) {
    tt.Add({Shown(t.name), "(catalog)", "-", std::to_string(t.catalogPages), Size(t.catalogPages * page::PageSize), "-",
            "-", "-", "-", "-", std::to_string(t.totalRows)});
    allPages += t.catalogPages;
    for (const inspect::IndexSpace& i : t.indexes) {
      const uint64_t pages = i.indexPages + i.dataPages, used = i.indexBytes + i.dataBytes;
      const bool chain = i.kind == IndexTypeTime || i.kind == IndexTypeCompose;
      const bool holds = i.kind == IndexTypeTime || i.kind == IndexTypePrimary;
      tt.Add({Shown(t.name), Shown(i.name), KindName(i.kind), std::to_string(pages), Size(pages * page::PageSize), Size(used),
              Fill(used, pages), chain ? "-" : std::to_string(i.depth), chain ? std::to_string(i.indexPages) : "-",
              std::to_string(i.entries), holds ? std::to_string(i.rows) : "-"});
      allPages += pages;
    }
  }
  tt.Add({"(file)", "table catalog", "-", std::to_string(s.catalogPages), Size(s.catalogPages * page::PageSize), "-",
          "-", "-", "-", "-", "-"});
  tt.Add({"(file)", "free list", "-", std::to_string(s.freePages), Size(s.freePages * page::PageSize), "-", "-",
          "-", "-", "-", "-"});
  allPages += s.catalogPages + s.freePages;
  tt.Print(std::cout);
  const uint64_t allocated = s.nextFreePage > 2 ? s.nextFreePage - 2 : 0;
  std::cout << "\n" << Grouped(allocated) << " pages allocated (" << Size(allocated * page::PageSize) << "), "
            << Grouped(s.freePages) << " free";
  if (allocated > allPages) std::cout << ", " << Grouped(allocated - allPages) << " used by nothing";
  std::cout << "\n";
  if (!s.report.ok()) {
    std::cout << s.report.problems.size() << " problems found: run 'vorn check " << path << "'\n";
  }
  return 0;
}

// ---- dump ----

int Dump(const std::string& path, const std::string& table, const KeyRange& range, const std::string& format) {
  auto [db, rc] = OpenExisting(path, true);
  if (!db) return rc;
  auto [t, trc] = FindTable(*db, path, table);
  if (t == nullptr) return trc;
  internal::DBImpl& d = internal::DBImpl::Of(*db);
  const core::TableState& s = internal::TableImpl::Of(*t).state;
  std::vector<size_t> cols;  // the visible fields' ids
  for (size_t i = 0; i < s.Field.size(); i++)
    if (!(s.Field[i].FieldType & 0x80)) cols.push_back(i);
  const bool csv = format == "csv";
  std::string line;
  if (csv) {
    for (size_t i = 0; i < cols.size(); i++) line += (i ? "," : "") + CsvField(Shown(s.Field[cols[i]].FieldName));
    std::cout << line << "\n";
  }
  std::vector<const Value*> byField;
  Error rowErr;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  Error err = ForEachRow(d.store->Handle(), s, range, [&](ByteView stored) {
    auto [vals, derr] = core::deserializeRow(s, stored.subspan(8));
    if (derr) {
      rowErr = derr;
      return false;
    }
    // The values come one per visible field of the row's version, in slot order: matched to
    // their fields by id, not by name, which two fields may share.
    byField.assign(s.Field.size(), nullptr);
    const core::SchemaVersion* ver = s.getVersion(stored[8]);  // known: the row decoded
    size_t next = 0;
    for (uint8_t id : ver != nullptr ? ver->FieldIndices : std::span<const uint8_t>()) {
      if (id >= s.Field.size() || (s.Field[id].FieldType & 0x80)) continue;
      if (next == vals.size()) break;
      byField[id] = &vals[next++].Value;
    }
    if (ver == nullptr || next != vals.size()) {
      rowErr = Error::Corrupt(s.tablePageID, "stored row whose values do not match its schema version");
      return false;
    }
    line.clear();
    if (!csv) line += "{";
    for (size_t i = 0; i < cols.size(); i++) {
      const Value* v = byField[cols[i]];
      if (csv) {
        if (i) line += ",";
        if (v != nullptr) line += CsvField(ValueText(*v));
      } else {
        if (i) line += ",";
        line += JsonString(Shown(s.Field[cols[i]].FieldName));
        line += ":";
        if (v == nullptr) {
          line += "null";
        } else if (std::holds_alternative<Bytes>(*v)) {
          line += JsonString(ValueText(*v));
        } else {
          line += ValueText(*v);
        }
      }
    }
    if (!csv) line += "}";
    line += "\n";
    std::cout << line;
    return static_cast<bool>(std::cout);
  });
  std::cout.flush();
  if (err == ErrNotFound) return Fail(path + ": table '" + Shown(table) + "' has no time or primary index to read rows from");
  if (!err) err = rowErr;
  if (err) return Fail(Describe(path, err));
  return 0;
}

// ---- import ----

// The value of a CSV cell for a field of this type, or an error text.
std::pair<Value, std::string> ParseValue(uint8_t typeByte, const std::string& cell) {
  const uint8_t code = typeByte & 0x7f;
  if (code >= FieldType_1byte && code <= FieldType_8byte) {
    if (cell.empty()) return {Value{}, "empty number"};
    errno = 0;
    char* end = nullptr;
    if (code == FieldType_8byte || code == FieldType_1byte) {
      // strtoull skips leading space and then negates a '-': " -1" would be 2^64-1.
      const size_t sign = cell.find_first_not_of(" \t\n\v\f\r");
      if (sign != std::string::npos && cell[sign] == '-') return {Value{}, "'" + Shown(cell) + "' is not an unsigned number"};
      const unsigned long long v = std::strtoull(cell.c_str(), &end, 10);
      if (errno || *end) return {Value{}, "'" + Shown(cell) + "' is not a number of this field's range"};
      if (code == FieldType_8byte) return {Value{static_cast<uint64_t>(v)}, ""};
      if (v > 255) return {Value{}, "'" + Shown(cell) + "' is out of range 0..255"};
      return {Value{static_cast<uint8_t>(v)}, ""};
    }
    const long long v = std::strtoll(cell.c_str(), &end, 10);
    if (errno || *end) return {Value{}, "'" + Shown(cell) + "' is not a number"};
    if (code == FieldType_2byte) {
      if (v < INT16_MIN || v > INT16_MAX) return {Value{}, "'" + Shown(cell) + "' is out of the int16 range"};
      return {Value{static_cast<int16_t>(v)}, ""};
    }
    if (v < INT32_MIN || v > INT32_MAX) return {Value{}, "'" + Shown(cell) + "' is out of the int32 range"};
    return {Value{static_cast<int32_t>(v)}, ""};
  }
  std::optional<Bytes> b = ParseBytes(cell);
  if (!b) return {Value{}, "'" + Shown(cell) + "' has a malformed escape (\\\\ or \\xNN)"};
  // The engine cuts a byte string to its slot without a word: a longer cell would come
  // back from dump as another value. Trailing zero bytes are the slot's padding anyway.
  size_t n = b->size();
  while (n > 0 && (*b)[n - 1] == 0) n--;
  const size_t width = core::getFieldSize(typeByte);
  if (n > width) {
    return {Value{}, "'" + Shown(cell) + "' is " + std::to_string(n) + " bytes, the field holds " + std::to_string(width)};
  }
  return {Value{std::move(*b)}, ""};
}

int Import(const std::string& path, const std::string& table, const std::string& csvPath) {
  std::ifstream in(csvPath, std::ios::binary);
  if (!in) return Fail(csvPath + ": cannot be read");
  std::error_code ec;
  const uint64_t csvSize = std::filesystem::file_size(csvPath, ec);
  auto [db, rc] = OpenExisting(path, false);
  if (!db) return rc;
  auto [t, trc] = FindTable(*db, path, table);
  if (t == nullptr) return trc;
  const core::TableState& s = internal::TableImpl::Of(*t).state;

  CsvReader reader(in);
  std::vector<std::string> head, cells;
  std::string perr;
  if (!reader.Next(head, perr) || !perr.empty()) return Fail(csvPath + ": no header line naming the fields");
  std::vector<int> fieldOf;
  // The fields a row takes: visible ones of the version rows are written under. The engine
  // leaves a hidden field's slot zero and ignores a field that version lacks, so a value
  // for either would be dropped without a word.
  const core::SchemaVersion* active = s.getVersion(s.activeVersion);
  auto writable = [&](int f) {
    if (f < 0 || (s.Field[static_cast<size_t>(f)].FieldType & 0x80) != 0) return false;
    if (active == nullptr) return true;  // the first insert reports the damaged schema
    return std::find(active->FieldIndices.begin(), active->FieldIndices.end(), static_cast<uint8_t>(f)) !=
           active->FieldIndices.end();
  };
  for (const std::string& name : head) {
    // A name as written, or escaped as dump writes names outside printable ASCII.
    int f = s.findFieldIndex(name);
    if (std::optional<Bytes> raw = f < 0 ? ParseBytes(name) : std::nullopt)
      f = s.findFieldIndex(std::string(raw->begin(), raw->end()));
    if (!writable(f)) return Fail(csvPath + ": line 1: table '" + Shown(table) + "' has no field '" + Shown(name) + "'");
    // The engine takes the first value naming a field and drops the others.
    if (std::find(fieldOf.begin(), fieldOf.end(), f) != fieldOf.end()) {
      return Fail(csvPath + ": line 1: the header names field '" + Shown(name) + "' twice");
    }
    fieldOf.push_back(f);
  }

  const bool bar = isatty(STDOUT_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  uint64_t rows = 0;
  int status = 0;
  std::vector<FieldValue> values;
  while (reader.Next(cells, perr)) {
    const std::string where = csvPath + ": line " + std::to_string(reader.Line()) + ": ";
    if (!perr.empty()) {  // before the blank-line test: a lone '"' at the end reads as one empty cell
      status = Fail(where + perr);
      break;
    }
    if (cells.size() == 1 && cells[0].empty()) continue;  // a blank line
    if (cells.size() != head.size()) {
      status = Fail(where + std::to_string(cells.size()) + " fields, the header names " + std::to_string(head.size()));
      break;
    }
    values.clear();
    for (size_t i = 0; i < cells.size(); i++) {
      const FieldInfo& f = s.Field[static_cast<size_t>(fieldOf[i])];
      auto [v, verr] = ParseValue(f.FieldType, cells[i]);
      if (!verr.empty()) {
        status = Fail(where + Shown(f.FieldName) + ": " + verr);
        break;
      }
      values.push_back({f.FieldName, std::move(v)});
    }
    if (status) break;
    if (auto [id, ierr] = t->InsertRow(values); ierr) {
      status = Fail(where + ierr.Message());
      break;
    }
    rows++;
    if (bar && rows % 4096 == 0 && csvSize > 0) {
      const double done = std::min(1.0, static_cast<double>(in.tellg()) / static_cast<double>(csvSize));
      const int filled = static_cast<int>(done * 40);
      std::cout << "\r[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(40 - filled), ' ')
                << "] " << static_cast<int>(done * 100) << "% " << Grouped(rows) << " rows" << std::flush;
    }
  }
  if (bar) std::cout << "\r" << std::string(70, ' ') << "\r";
  if (status) status = kExitProblems;
  if (Error cerr = db->Close(); cerr) return Fail(Describe(path, cerr));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %s rows into %s in %.2f s (%s rows/s)\n", status ? "stopped after" : "imported",
                Grouped(rows).c_str(), Shown(table).c_str(), secs,
                Grouped(secs > 0 ? static_cast<uint64_t>(static_cast<double>(rows) / secs) : rows).c_str());
  std::cout << buf;
  return status;
}

// Descriptors 0, 1 and 2 held open before anything else is: started with one of them
// closed, the next file opened (the database itself) would take it, and whatever is
// written to standard output or error would land in that file. Each closed one is taken
// by /dev/null opened read-only, so a write to it still fails and is seen as a failure.
bool HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = open("/dev/null", O_RDONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace vorn::tool

int main(int argc, char** argv) {
  using namespace vorn::tool;
  if (!HoldStandardDescriptors()) return kExitCannot;
  CLI::App app{"vorn: look inside, check, measure, dump and fill Vorn database files"};
  app.require_subcommand(1);
  std::string file, table, csv, format = "csv";
  std::optional<uint64_t> from, to;
  bool quiet = false;

  CLI::App* info = app.add_subcommand("info", "Header, tables with their fields and indexes, row and page counts");
  info->add_option("FILE", file, "database file")->required();
  CLI::App* check = app.add_subcommand("check", "Check the whole file; exit status 0 only when it is sound");
  check->add_option("FILE", file, "database file")->required();
  check->add_flag("-q,--quiet", quiet, "print nothing when the file is sound");
  CLI::App* stat = app.add_subcommand("stat", "Space used by each table and index, and free pages");
  stat->add_option("FILE", file, "database file")->required();
  CLI::App* dump = app.add_subcommand("dump", "Write a table's rows in key order");
  dump->add_option("FILE", file, "database file")->required();
  dump->add_option("TABLE", table, "table name")->required();
  // CLI11 reads an unsigned number with strtoull, which takes "-1" as 2^64-1 and an
  // overflow as 2^64-1: a bound must be a number of the key's range as written.
  const CLI::Validator keyBound(
      [](std::string& v) { return ParseUnsigned(v) ? std::string() : "'" + Shown(v) + "' is not a number of 0.." + std::to_string(UINT64_MAX); },
      "KEY", "key");
  dump->add_option("--from", from, "smallest key (the first field, as an unsigned number) to write")->check(keyBound);
  dump->add_option("--to", to, "largest key to write")->check(keyBound);
  dump->add_option("--format", format, "csv (default; with a header line) or jsonl (one object per line)")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  CLI::App* import = app.add_subcommand("import", "Insert the rows of a CSV file (first line: field names)");
  import->add_option("FILE", file, "database file")->required();
  import->add_option("TABLE", table, "table name")->required();
  import->add_option("CSV", csv, "CSV file; byte fields take \\\\ and \\xNN escapes, as dump writes them")->required();

  CLI11_PARSE(app, argc, argv);
  int rc = kExitCannot;
  if (info->parsed()) rc = Info(file);
  if (check->parsed()) rc = Check(file, quiet);
  if (stat->parsed()) rc = Stat(file);
  if (dump->parsed()) rc = Dump(file, table, KeyRange{from, to}, format);
  if (import->parsed()) rc = Import(file, table, csv);
  // What was printed must have reached standard output: a dump cut short by a full disk
  // or a closed descriptor is not a success. A status already saying why stays.
  errno = 0;
  std::cout.flush();
  if (!std::cout) {
    const int e = errno;
    std::cerr << "vorn: standard output: cannot be written" << (e ? std::string(": ") + std::strerror(e) : "") << "\n";
    if (rc == 0) rc = kExitCannot;
  }
  return rc;
}
