// The vorn program, run as a user runs it on real files: the output and exit status of
// each subcommand, its errors, and that the reading subcommands leave the file as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "storage/page_checksum.h"
#include "tests/damage/damaged_file.h"
#include "vorn/db.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

struct Ran {
  std::string out;  // stdout and stderr together
  // Stays -1 when the program could not be started or did not exit normally.
  int status = -1;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program: VORN_TOOL, or `vorn` beside the demo (both are built into one folder).
    if (const char* exe = std::getenv("VORN_TOOL")) {
      // Should be an absolute path: the check below looks from the test's own folder, but vorn()
      // changes to dir_ before it starts the program.
      exe_ = exe;
    } else if (const char* demo = std::getenv("VORN_DEMO")) {
      exe_ = (fs::path(demo).parent_path() / "vorn").string();
    }
    ASSERT_TRUE(!exe_.empty() && fs::exists(exe_)) << "VORN_TOOL or VORN_DEMO must lead to the built vorn program";
    // Process id and test name keep runs at the same time apart. A folder left by an earlier
    // process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("vorn-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran vorn(const std::string& args) {
    Ran r;
    const std::string cmd = "cd '" + dir_.string() + "' && '" + exe_ + "' " + args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  fs::path path(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name), std::ios::binary) << text; }
  void writeBytes(const std::string& name, const std::vector<uint8_t>& b) {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The small file with every index kind (tests/damage), on disk.
  void smallFile(const std::string& name) { writeBytes(name, TheSmallFile().image); }
  // A file holding table T (RowFields: TS, Name, Age, Code) with a time index and no rows.
  void emptyTable(const std::string& name) {
    auto [db, err] = DB::Open(path(name).string());
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("T", RowFields());
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(db->Close());
  }
  // The exit status of the program run with a redirection of its own (none added).
  int status(const std::string& argsAndRedirections) {
    const std::string cmd = "cd '" + dir_.string() + "' && '" + exe_ + "' " + argsAndRedirections;
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string exe_;
  fs::path dir_;
};

TEST_F(Cli, InfoCheckStatOnASoundFile) {
  smallFile("s.vorn");
  const std::string before = read("s.vorn");
  Ran info = vorn("info s.vorn");
  EXPECT_EQ(info.status, 0) << info.out;
  for (const char* want : {"checksums   on every page\n", "tables      1\n", "table Rows: 12 rows, next row id 13",
                           "  1      Name  32byte\n",
                           "idx_Age   btree      Age", "idx_Code  composite  Code"}) {
    EXPECT_NE(info.out.find(want), std::string::npos) << want << "\n" << info.out;
  }
  Ran check = vorn("check s.vorn");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("s.vorn: sound ("), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("1 table, 12 rows)"), std::string::npos) << check.out;
  Ran quiet = vorn("check -q s.vorn");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  Ran stat = vorn("stat s.vorn");
  EXPECT_EQ(stat.status, 0) << stat.out;
  for (const char* want : {"TABLE", "FILL", "idx_Pk", "primary", "idx_Code", "free list"}) {
    EXPECT_NE(stat.out.find(want), std::string::npos) << want << "\n" << stat.out;
  }
  EXPECT_EQ(read("s.vorn"), before) << "a reading subcommand changed the file";
}

TEST_F(Cli, CheckReportsDamageWithStatusOne) {
  std::vector<uint8_t> img = TheSmallFile().image;
  // The table record's row count, one too high (the first table record is at byte 20 of
  // the first catalog page, page 2).
  const uint64_t rec = 4096 + page::PageSize + 20;
  util::StoreLE64(std::span<uint8_t>(img), rec + 32, kRows + 1);
  // Without a new checksum the page would fail as a whole, and the wrong row count would not be
  // what is reported.
  page::StampChecksum(page::PageSpan(img.data() + 4096 + page::PageSize, page::PageSize));
  writeBytes("bad.vorn", img);
  Ran r = vorn("check bad.vorn");
  // Status 1 means that the check ran and found problems. Files that cannot be opened give 2, as
  // ClearErrorsAndStatusTwo shows.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("page 2: table Rows: its record counts 13 rows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bad.vorn: 1 problem found\n"), std::string::npos) << r.out;
}

TEST_F(Cli, DumpWritesRowsInKeyOrderAsCsvAndJsonLines) {
  smallFile("s.vorn");
  Ran csv = vorn("dump s.vorn Rows");
  EXPECT_EQ(csv.status, 0) << csv.out;
  std::string want = "TS,Name,Age,Code\n";
  // Rebuilds the rows of the small file by formula: row 0 is "1000,row0,100,5000", and TS grows by
  // 10 a row, so file order and key order can be told from the text.
  for (int i = 0; i < kRows; i++) {
    want += std::to_string(1000 + 10 * i) + ",row" + std::to_string(i) + "," + std::to_string(100 + i) + "," +
            std::to_string(5000 + i) + "\n";
  }
  EXPECT_EQ(csv.out, want);
  // No row has TS 1015, so the output starts at the next key, 1020. The upper bound is included:
  // 1030 is printed.
  Ran js = vorn("dump s.vorn Rows --from 1015 --to 1030 --format jsonl");
  EXPECT_EQ(js.status, 0) << js.out;
  EXPECT_EQ(js.out,
            "{\"TS\":1020,\"Name\":\"row2\",\"Age\":102,\"Code\":5002}\n"
            "{\"TS\":1030,\"Name\":\"row3\",\"Age\":103,\"Code\":5003}\n");
  Ran bad = vorn("dump s.vorn Rows --format xml");
  EXPECT_NE(bad.status, 0);
}

// Byte fields: printable text as is, everything else escaped; CSV quoting and JSON
// escaping on top; import reads back what dump writes.
TEST_F(Cli, ImportThenDumpRoundTripsEscapes) {
  {
    // The block ends the database's life before the program runs; a file still open for writing
    // here would be refused as locked.
    auto [db, err] = DB::Open(path("t.vorn").string());
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("T", RowFields());
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(db->Close());
  }
  // Row 2 holds a comma and quotes, which CSV quoting has to protect. Row 3 holds one backslash,
  // byte 0x01 and byte 0xFF, written as escapes. The numbers include the int16 maximum and both
  // int32 limits.
  const std::string csv =
      "TS,Name,Age,Code\n"
      "1,plain,-5,7\n"
      "2,\"a,b \"\"q\"\"\",0,-2147483648\n"
      "3,back\\\\slash\\x01\\xff,32767,2147483647\n";
  write("in.csv", csv);
  Ran imp = vorn("import t.vorn T in.csv");
  EXPECT_EQ(imp.status, 0) << imp.out;
  // Only the start is compared, because the text after "in " is left open.
  EXPECT_EQ(imp.out.rfind("imported 3 rows into T in ", 0), 0u) << imp.out;
  EXPECT_EQ(imp.out.find('\r'), std::string::npos) << "a progress bar on a pipe";
  EXPECT_EQ(std::count(imp.out.begin(), imp.out.end(), '\n'), 1);
  Ran dump = vorn("dump t.vorn T");
  // Equal text shows that import undid each escape and dump wrote it again in the same form.
  EXPECT_EQ(dump.out, csv);
  Ran js = vorn("dump t.vorn T --format jsonl --from 2");
  // JSON escaping comes on top of the byte escapes, so each backslash of the CSV form is doubled:
  // \x01 becomes \\x01. The lower bound 2 is included.
  EXPECT_EQ(js.out,
            "{\"TS\":2,\"Name\":\"a,b \\\"q\\\"\",\"Age\":0,\"Code\":-2147483648}\n"
            "{\"TS\":3,\"Name\":\"back\\\\\\\\slash\\\\x01\\\\xff\",\"Age\":32767,\"Code\":2147483647}\n");

  write("bad.csv", "TS,Name,Age,Code\n4,x,1,1\n5,y,40000,1\n");
  Ran bad = vorn("import t.vorn T bad.csv");
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("bad.csv: line 3: Age: '40000' is out of the int16 range"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("stopped after 1 rows into T"), std::string::npos) << bad.out;
  // An unknown column in the header ends the import with status 2, while a bad value in a row
  // gives 1.
  write("field.csv", "TS,Nope\n");
  Ran nofield = vorn("import t.vorn T field.csv");
  EXPECT_EQ(nofield.status, 2);
  EXPECT_NE(nofield.out.find("has no field 'Nope'"), std::string::npos) << nofield.out;
}

TEST_F(Cli, ClearErrorsAndStatusTwo) {
  smallFile("s.vorn");
  write("text.txt", std::string(5000, 'x'));
  fs::create_directory(path("dir"));
  struct Case {
    std::string args, says;
  } cases[] = {
      {"info missing.vorn", "vorn: missing.vorn: no such file\n"},
      {"check missing.vorn", "vorn: missing.vorn: no such file\n"},
      {"check dir", "vorn: dir: not a regular file\n"},
      {"info dir", "vorn: dir: not a regular file\n"},
      {"import missing.vorn T text.txt", "vorn: missing.vorn: no such file\n"},
      {"info text.txt", "vorn: text.txt: not a Vorn database"},
      {"check text.txt", "vorn: text.txt: not a Vorn database"},
      {"dump s.vorn Nope", "vorn: s.vorn: no table named 'Nope'\n"},
      {"import s.vorn Nope text.txt", "vorn: s.vorn: no table named 'Nope'\n"},
  };
  for (const Case& c : cases) {
    Ran r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(fs::exists(path("missing.vorn"))) << "an open created the file";

  // Held by a reader: import, which needs the file to itself, is refused and says so.
  {
    Options ro;
    ro.readOnly = true;
    auto [reader, rerr] = DB::Open(path("s.vorn").string(), ro);
    ASSERT_FALSE(rerr) << rerr.Message();
    write("in.csv", "TS\n1\n");
    Ran r = vorn("import s.vorn Rows in.csv");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("vorn: s.vorn: locked: another program has it open\n"), std::string::npos) << r.out;
  }

  // Held for writing by this process: every subcommand is refused at once.
  auto [db, err] = DB::Open(path("s.vorn").string());
  ASSERT_FALSE(err) << err.Message();
  for (const char* args : {"info s.vorn", "check s.vorn", "stat s.vorn", "dump s.vorn Rows"}) {
    Ran r = vorn(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("vorn: s.vorn: locked"), std::string::npos) << args << "\n" << r.out;
  }
}

// A key bound or a cell that is not a number of the field's range is refused, never
// wrapped or clamped into one (strtoull reads "-1" as 2^64-1 and clamps an overflow).
TEST_F(Cli, NumbersOutsideTheirRangeAreRefused) {
  smallFile("s.vorn");
  for (const char* bound : {"--to -1", "--from -1", "--to ' -1'", "--to 18446744073709551616",
                            "--from 99999999999999999999", "--to ''"}) {
    Ran r = vorn(std::string("dump s.vorn Rows ") + bound);
    EXPECT_NE(r.status, 0) << bound << "\n" << r.out;
    EXPECT_EQ(r.out.find("row0"), std::string::npos) << bound << "\n" << r.out;
  }
  Ran top = vorn("dump s.vorn Rows --from 1110 --to 18446744073709551615");
  EXPECT_EQ(top.status, 0) << top.out;
  EXPECT_EQ(top.out, "TS,Name,Age,Code\n1110,row11,111,5011\n");

  {
    auto [db, err] = DB::Open(path("t.vorn").string());
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("T", RowFields());
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(db->Close());
  }
  write("neg.csv", "TS,Age\n\" -1\",1\n");
  Ran neg = vorn("import t.vorn T neg.csv");
  EXPECT_EQ(neg.status, 1) << neg.out;
  EXPECT_NE(neg.out.find("line 2: TS: ' -1' is not an unsigned number"), std::string::npos) << neg.out;
  Ran left = vorn("dump t.vorn T");
  EXPECT_EQ(left.out, "TS,Name,Age,Code\n") << "a negative timestamp was imported wrapped";
}

// Names come from the file and cells from the CSV: whatever bytes they hold, the tool
// prints them escaped, so a crafted file cannot send control sequences to a terminal.
TEST_F(Cli, NamesAndCellsReachTheTerminalEscaped) {
  const std::string esc = "\x1b]0;owned\x07\x1b[2J";
  {
    auto [db, err] = DB::Open(path("e.vorn").string());
    ASSERT_FALSE(err) << err.Message();
    const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS" + esc}, {FieldType_2byte, "Age"}};
    auto [t, terr] = db->CreateTable("T", fields);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("i" + esc, IndexTypeTime, {0}));
    ASSERT_FALSE(t->InsertRow({{"TS" + esc, uint64_t{1}}}).second);
    ASSERT_FALSE(db->Close());
  }
  write("bad-field.csv", "Nope" + esc + "\n1\n");
  write("bad-cell.csv", "Age\n" + esc + "\n");
  for (const char* args : {"info e.vorn", "stat e.vorn", "import e.vorn T bad-field.csv",
                           "import e.vorn T bad-cell.csv"}) {
    Ran r = vorn(args);
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("\\x1b]0;owned\\x07"), std::string::npos) << args << "\n" << r.out;
  }
}

// A CSV the table cannot take as written is refused at the line that shows it, never
// imported otherwise than it reads; the rows before that line stay.
TEST_F(Cli, ImportRefusesCellsItCannotStoreAsWritten) {
  const std::string x32(32, 'x');
  struct Case {
    std::string csv;
    int status;
    std::string says, rows;  // rows: the dump afterwards, below its header line
  } cases[] = {
      {"TS,Name\n1," + x32 + "\n2," + x32 + "y\n", 1, "in.csv: line 3: Name: '" + x32 + "y' is 33 bytes, the field holds 32",
       "1," + x32 + ",0,0\n"},
      {"TS,Name\n1,\\xff" + std::string(31, 'z') + "\n2,\\xff" + x32 + "\n", 1, "line 3: Name: '\\\\xff" + x32 + "' is 33 bytes",
       "1,\\xff" + std::string(31, 'z') + ",0,0\n"},
      {"TS,Name\n1," + x32 + "\\x00\\x00\n", 0, "imported 1 rows", "1," + x32 + ",0,0\n"},  // zeros are padding
      {"TS,Name,TS\n1,a,2\n", 2, "in.csv: line 1: the header names field 'TS' twice", ""},
      {"TS,Name\n1,a\n\"", 1, "in.csv: line 3: unterminated quoted field", "1,a,0,0\n"},
  };
  for (const Case& c : cases) {
    fs::remove(path("t.vorn"));
    emptyTable("t.vorn");
    write("in.csv", c.csv);
    Ran r = vorn("import t.vorn T in.csv");
    EXPECT_EQ(r.status, c.status) << c.csv << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.csv << "\n" << r.out;
    EXPECT_EQ(vorn("dump t.vorn T").out, "TS,Name,Age,Code\n" + c.rows) << c.csv;
  }
}

// CSV as spreadsheets and other programs write it: a byte order mark before the header,
// CRLF line ends, line breaks inside quotes, a blank last line.
TEST_F(Cli, ImportReadsCsvAsOtherProgramsWriteIt) {
  for (const std::string bom : {"", "\xef\xbb\xbf"}) {
    for (const std::string head : {"TS,Name", "\"TS\",Name"}) {
      fs::remove(path("t.vorn"));
      emptyTable("t.vorn");
      write("in.csv", bom + head + "\r\n1,\"a\r\nb\"\r\n2,\"c,\"\"d\"\"\"\r\n\r\n");
      Ran r = vorn("import t.vorn T in.csv");
      EXPECT_EQ(r.status, 0) << bom.size() << " " << head << "\n" << r.out;
      EXPECT_EQ(vorn("dump t.vorn T").out, "TS,Name,Age,Code\n1,a\\x0d\\x0ab,0,0\n2,\"c,\"\"d\"\"\",0,0\n") << head;
    }
  }
}

// Field names outside printable ASCII (UTF-8, a backslash) come out of dump escaped as
// byte fields are; import takes a header in that form as well as in the names' own bytes.
TEST_F(Cli, ImportTakesTheFieldNamesDumpWrites) {
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_2byte, "t\xc3\xa9mp"}, {FieldType_4byte, "a\\b"}};
  for (const char* name : {"a.vorn", "b.vorn"}) {
    auto [db, err] = DB::Open(path(name).string());
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("U", fields);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    if (std::string(name) == "a.vorn") {
      ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{1}}, {fields[1].FieldName, int16_t{-3}}, {fields[2].FieldName, int32_t{9}}}).second);
    }
    ASSERT_FALSE(db->Close());
  }
  Ran dump = vorn("dump a.vorn U");
  EXPECT_EQ(dump.out, "TS,t\\xc3\\xa9mp,a\\\\b\n1,-3,9\n");
  write("dumped.csv", dump.out);
  Ran imp = vorn("import b.vorn U dumped.csv");
  EXPECT_EQ(imp.status, 0) << imp.out;
  write("raw.csv", "TS,t\xc3\xa9mp\n2,4\n");
  Ran raw = vorn("import b.vorn U raw.csv");
  EXPECT_EQ(raw.status, 0) << raw.out;
  EXPECT_EQ(vorn("dump b.vorn U").out, dump.out + "2,4,0\n");
}

// Each column of a dump is its own field's slot, even when two fields carry one name (the
// engine lets a table be made so).
TEST_F(Cli, DumpShowsEachFieldOfASharedName) {
  {
    auto [db, err] = DB::Open(path("x.vorn").string());
    ASSERT_FALSE(err) << err.Message();
    const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_2byte, "X"}, {FieldType_2byte, "X"}};
    auto [t, terr] = db->CreateTable("T", fields);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{1}}, {"X", int16_t{5}}}).second);  // the first X takes it
    ASSERT_FALSE(db->Close());
  }
  EXPECT_EQ(vorn("dump x.vorn T").out, "TS,X,X\n1,5,0\n");
  EXPECT_EQ(vorn("dump x.vorn T --format jsonl").out, "{\"TS\":1,\"X\":5,\"X\":0}\n");
}

// A hidden field is one rows never show (dump leaves it out) and the engine does not fill:
// a header naming it is a header naming no field of the table.
TEST_F(Cli, ImportRefusesAHiddenField) {
  {
    auto [db, err] = DB::Open(path("h.vorn").string());
    ASSERT_FALSE(err) << err.Message();
    const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {static_cast<FieldType>(FieldType_2byte | 0x80), "Gone"}};
    auto [t, terr] = db->CreateTable("H", fields);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(db->Close());
  }
  write("in.csv", "TS,Gone\n1,5\n");
  Ran r = vorn("import h.vorn H in.csv");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("in.csv: line 1: table 'H' has no field 'Gone'"), std::string::npos) << r.out;
  EXPECT_EQ(vorn("dump h.vorn H").out, "TS\n");
}

// Started with standard output and error closed, the tool must not let the database take
// their descriptors: its messages would be written over the file's header.
TEST_F(Cli, ClosedStandardStreamsNeverReachTheFile) {
  emptyTable("t.vorn");
  write("bad.csv", "TS,Name\nx,b\n");
  EXPECT_EQ(status("import t.vorn T bad.csv </dev/null >&- 2>&-"), 1);
  Ran check = vorn("check t.vorn");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("t.vorn: sound (4 pages, 1 table, 0 rows)"), std::string::npos) << check.out;
}

// Output that cannot be written (a full disk, a closed descriptor) is a failure: a script
// must not take a truncated dump for a whole one.
TEST_F(Cli, UnwritableOutputIsAFailure) {
  smallFile("s.vorn");
  emptyTable("t.vorn");
  write("in.csv", "TS,Name\n1,a\n");
  for (const char* to : {">/dev/full", ">&-"}) {
    for (const char* args : {"info s.vorn", "check s.vorn", "stat s.vorn", "dump s.vorn Rows",
                             "dump s.vorn Rows --format jsonl", "import t.vorn T in.csv"}) {
      EXPECT_EQ(status(std::string(args) + " " + to + " 2>/dev/null"), 2) << args << " " << to;
    }
  }
  EXPECT_EQ(status("check -q s.vorn >/dev/full"), 0) << "nothing to write";
}

// Help must work without a file argument and count as success.
TEST_F(Cli, HelpOnEverySubcommand) {
  for (const char* sub : {"info", "check", "stat", "dump", "import"}) {
    Ran r = vorn(std::string(sub) + " --help");
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("FILE"), std::string::npos) << sub << "\n" << r.out;
  }
  Ran none = vorn("");
  // Only failure is required here; the exact status for a missing or unknown subcommand is left
  // open.
  EXPECT_NE(none.status, 0);
  Ran unknown = vorn("frobnicate x");
  EXPECT_NE(unknown.status, 0);
}

}  // namespace
}  // namespace vorn::test
