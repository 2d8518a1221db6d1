#include <gtest/gtest.h>

#include "catalog/table_page.h"
#include "common/byte_order.h"
#include "rows/row_codec.h"
#include "tests/catalog/catalog_fixture.h"

namespace vorn::core {
namespace {

using test::CatalogStore;
using test::TsFields;

// Builds n fields with distinct names for n up to 676: the first letter counts i % 26, the second
// i / 26, so field 4 starts "Ea" and field 30 "Eb". nameLen must be at least 2 for this; at 1 the
// second write replaces the first letter, and 0 would divide by zero.
std::vector<FieldInfo> NFields(size_t n, size_t nameLen = 2) {
  std::vector<FieldInfo> f;
  for (size_t i = 0; i < n; i++) {
    std::string name(nameLen, 'a');
    name[0] = static_cast<char>('A' + i % 26);
    name[1 % nameLen] = static_cast<char>('a' + (i / 26) % 26);
    f.push_back({FieldType_4byte, name});
  }
  return f;
}

// Fields whose slots add up to `width` bytes: 256-byte ones, then the rest in fewer, the
// first of them hidden on request (its slot stays in the row).
std::vector<FieldInfo> FieldsOfWidth(uint32_t width, bool hiddenFirst = false) {
  const std::pair<uint8_t, uint32_t> types[] = {{FieldType_256byte, 256}, {FieldType_128byte, 128},
                                                {FieldType_64byte, 64},   {FieldType_32byte, 32},
                                                {FieldType_16byte, 16},   {FieldType_8byte, 8},
                                                {FieldType_4byte, 4},     {FieldType_2byte, 2},
                                                {FieldType_1byte, 1}};
  std::vector<FieldInfo> f;
  for (auto [type, w] : types) {
    for (; width >= w; width -= w) f.push_back({type, "f" + std::to_string(f.size())});
  }
  if (hiddenFirst) f[0].FieldType |= 0x80;
  return f;
}
// The longest stored row an empty data page takes, and the slots that leave for a row
// after its 8-byte id and version byte.
constexpr uint32_t kMaxStoredRow = 16339, kMaxSlots = kMaxStoredRow - 9;

TEST(TablePage, CreateWritesTheRecordSchemaAndPages) {
  CatalogStore s;
  auto tp = s.Load();
  auto [t, err] = tp->Create("Ts", TsFields());
  ASSERT_FALSE(err);
  // Pages in order: data, heap, index catalog.
  EXPECT_EQ(t->info.FirstData, 3u);
  EXPECT_EQ(t->info.FirstHeap, 4u);
  EXPECT_EQ(t->info.FirstIndexID, 5u);
  EXPECT_EQ(s.mem.Page(3)[0], page::DataIndex);
  EXPECT_EQ(s.mem.Page(4)[0], page::HeapIndex);
  EXPECT_EQ(s.mem.Page(5)[0], page::IndexMetaIndex);

  const page::PageBuf& p = s.mem.Page(s.catalogPage);
  // Header, fixed record and schema area. The record starts at 20, so the schema data starts at 20
  // + 80 = 100.
  EXPECT_EQ(page::ConstPageHdr(std::span<const uint8_t>(p)).UseSize(), 20u + 80 + 256);
  EXPECT_EQ(p[20], 'T');
  EXPECT_EQ(p[21], 's');
  EXPECT_EQ(p[20 + 25], 3);                    // FieldCount
  EXPECT_EQ(p[20 + 26], 3);                    // ActiveFieldCount
  EXPECT_EQ(util::LoadLE16(p, 20 + 56), 42);   // RowSize
  EXPECT_EQ(util::LoadLE16(p, 20 + 58), 256);  // FieldAllocateSize
  EXPECT_EQ(util::LoadLE32(p, 20 + 64), 5u);   // FirstIndexID
  // Schema data: version 1, 3 fields, then version list (1 version: 1, 3, 0 1 2).
  const uint8_t want[] = {1, 3, 4,   2,   'T', 'S', 6, 4, 'N', 'a', 'm', 'e',
                          2, 3, 'A', 'g', 'e', 1,   1, 3, 0,   1,   2};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), p.begin() + 100));
  // The encoded schema takes 23 bytes: 2, then 4 + 6 + 5 for the fields and 6 for the version
  // list. The rest of the 256-byte area begins at byte 123 and is zero.
  EXPECT_EQ(p[100 + sizeof want], 0);

  EXPECT_EQ(t->activeVersion, 1);
  EXPECT_EQ(calcRowDataSize(*t), 43u);
  EXPECT_EQ(tp->Find("Ts"), t);
  EXPECT_EQ(tp->Find("Tx"), nullptr);
}

TEST(TablePage, CreateRefusesBadInputBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<FieldInfo> fields;
    Error want;
  } cases[] = {
      {"25-byte name", std::string(25, 'n'), TsFields(), ErrTableNameTooLong},
      {"existing name", "Ts", {{4, "x"}}, ErrTableExists},
      // Stored, it would end at the zero byte: a second table named "Ts".
      {"zero byte in the name", std::string("Ts\0x", 4), TsFields(), ErrNameHasZeroByte},
      {"a zero byte alone", std::string(1, '\0'), TsFields(), ErrNameHasZeroByte},
      {"no fields", "a", {}, ErrInvalidFieldCount},
      {"255 fields", "a", NFields(255), ErrInvalidFieldCount},
      {"256 fields", "a", NFields(256), ErrInvalidFieldCount},
      {"256-byte field name", "a", {{4, std::string(256, 'f')}}, ErrFieldNameTooLong},
      {"unregistered field type", "a", {{FieldType_8byte, "TS"}, {0x7F, "x"}}, ErrUnknownFieldType},
      {"field type 0", "a", {{0, "x"}}, ErrUnknownFieldType},
      {"schema area over a page", "a", NFields(40, 255), ErrFieldAllocateTooLarge},
      // 9 + 64 * 256 bytes a row: the next load would refuse the whole catalog.
      {"rows wider than a page", "a", FieldsOfWidth(64 * 256), ErrRowWiderThanPage},
      {"rows one byte too long for a data page", "a", FieldsOfWidth(kMaxSlots + 1), ErrRowWiderThanPage},
      {"a hidden field's slot counts", "a", FieldsOfWidth(kMaxSlots + 1, true), ErrRowWiderThanPage},
  };
  for (const Case& c : cases) {
    CatalogStore s;
    auto tp = s.Load();
    ASSERT_FALSE(tp->Create("Ts", TsFields()).second);
    const int saves = s.mem.saves, news = s.mem.news;
    auto [t, err] = tp->Create(c.name, c.fields);
    EXPECT_EQ(err, c.want) << c.what << ": " << err.Message();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s.mem.saves, saves) << c.what;
    EXPECT_EQ(s.mem.news, news) << c.what;
    EXPECT_EQ(tp->Tables().size(), 1u);
  }
}

TEST(TablePage, LimitsThatAreAccepted) {
  CatalogStore s;
  auto tp = s.Load();
  std::string name24(24, 'x');
  EXPECT_FALSE(tp->Create(name24, TsFields()).second);
  EXPECT_FALSE(tp->Create("", TsFields()).second);
  EXPECT_EQ(tp->Create("", TsFields()).second, ErrTableExists);
  EXPECT_FALSE(tp->Create("wide", NFields(254)).second);
  EXPECT_FALSE(tp->Create("longname", {{4, std::string(255, 'f')}}).second);
  // Rows of exactly the longest stored row a data page takes.
  EXPECT_FALSE(tp->Create("widest", FieldsOfWidth(kMaxSlots)).second);
  auto re = s.Load();
  ASSERT_EQ(re->Tables().size(), 5u);
  ASSERT_NE(re->Find(name24), nullptr);
  EXPECT_EQ(re->Find(name24)->info.Name[23], 'x');
  EXPECT_EQ(re->Find("wide")->Field.size(), 254u);
  EXPECT_EQ(re->Find("longname")->Field[0].FieldName, std::string(255, 'f'));
}

TEST(TablePage, RecordsSpillToNewPagesAndReloadInOrder) {
  CatalogStore s;
  auto tp = s.Load();
  // 45 tables of 336 bytes fill the first page (20 + 48 x 336 = 16148).
  for (int i = 0; i < 60; i++) ASSERT_FALSE(tp->Create("t" + std::to_string(i), TsFields()).second);
  // An area of 16340 bytes does not fit after anything: it goes alone to a new page,
  // whose UseSize then passes the page size.
  auto big = NFields(26, 255);
  // 26 fields start with A to Z, the next five with 0 to 4 so that their names differ, and a
  // 200-byte name makes the 32nd.
  big.resize(31, {4, std::string(255, 'z')});
  for (size_t i = 26; i < 31; i++) big[i].FieldName[0] = static_cast<char>('0' + i - 26);
  big.push_back({4, std::string(200, 'y')});
  auto [bt, berr] = tp->Create("big", big);
  ASSERT_FALSE(berr) << berr.Message();
  // 16340 + 100 = 16440 passes the page end, yet the table reloads below: the encoded schema
  // itself is only 8206 bytes (2 + 31 x 257 + 202 + 35) and ends well inside the page.
  EXPECT_GT(bt->info.FieldAllocateSize + 100u, page::PageSize);
  EXPECT_EQ(bt->tableStartOffset, 20u);
  ASSERT_FALSE(tp->Create("after", TsFields()).second);
  // With UseSize past the page size there is no room left behind big, so the next table must go to
  // another page.
  EXPECT_NE(tp->Find("after")->tablePageID, bt->tablePageID);

  auto re = s.Load();
  ASSERT_EQ(re->Tables().size(), 62u);
  for (int i = 0; i < 60; i++) EXPECT_EQ(re->Tables()[i]->Name(), "t" + std::to_string(i));
  EXPECT_EQ(re->Tables()[60]->Field.size(), 32u);
  EXPECT_EQ(re->Tables()[60]->Field[31].FieldName, std::string(200, 'y'));
  EXPECT_EQ(re->Tables()[60]->Field[30].FieldName[0], '4');
  EXPECT_EQ(re->Tables()[61]->Name(), "after");
  // Both catalogs must agree on the last page, since that is where later records are added.
  EXPECT_EQ(re->LastPageID(), tp->LastPageID());
}

TEST(TablePage, CountersSurviveReload) {
  CatalogStore s;
  auto tp = s.Load();
  auto [t, err] = tp->Create("Ts", TsFields());
  ASSERT_FALSE(err);
  ASSERT_FALSE(tp->Create("Other", TsFields()).second);
  // Needs more than 32 bits, so a counter cut to four bytes on its way to the page would show up
  // after the reload.
  t->info.TotalRows = 123456789012;
  t->info.NextRowID = 0xAB'CDEF'0123;  // 40 bits
  t->info.RowSize = 999;               // not a counter: stays as created on disk
  ASSERT_FALSE(t->saveTableInfo());
  const page::PageBuf& p = s.mem.Page(s.catalogPage);
  // NextRowID is stored in five bytes, 27 to 31 of the record, lowest first: 0x23 at the start and
  // 0xAB at the end.
  EXPECT_EQ(p[20 + 27], 0x23);
  EXPECT_EQ(p[20 + 31], 0xAB);

  auto re = s.Load();
  TableState* r = re->Find("Ts");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->info.TotalRows, 123456789012u);
  EXPECT_EQ(r->info.NextRowID, 0xAB'CDEF'0123u);
  EXPECT_EQ(r->info.RowSize, 42);
  // The second record on the page keeps its own counters, so the save went to the right offset.
  EXPECT_EQ(re->Find("Other")->info.TotalRows, 0u);

  s.mem.failReads.insert(s.catalogPage);
  // Saving changes part of a page that has to be read first, so a failed read comes back as the
  // save's error.
  EXPECT_TRUE(t->saveTableInfo());
}

TEST(TablePage, AbsentRecordsAreSkipped) {
  CatalogStore s;
  auto tp = s.Load();
  ASSERT_FALSE(tp->Create("gone", TsFields()).second);
  ASSERT_FALSE(tp->Create("kept", TsFields()).second);
  // Byte 24 of the first record: 0x80 marks the table as absent. Its 336 bytes still take up
  // space, and the load has to step over them to find "kept".
  s.mem.Page(s.catalogPage)[20 + 24] = 0x80;
  auto re = s.Load();
  ASSERT_EQ(re->Tables().size(), 1u);
  EXPECT_EQ(re->Tables()[0]->Name(), "kept");
  // The name of an absent table is free again.
  EXPECT_FALSE(re->Create("gone", TsFields()).second);
}

TEST(TablePage, LoadFailuresRefuseTheCatalog) {
  CatalogStore s;
  auto tp = s.Load();
  ASSERT_FALSE(tp->Create("Ts", TsFields()).second);
  s.mem.failReads.insert(s.catalogPage);
  Error err;
  // Load still hands back a catalog object when it fails, so the error has to be checked; an empty
  // table list alone does not tell a failure from a new file.
  auto re = s.Load(&err);
  EXPECT_TRUE(err);
  EXPECT_TRUE(re->Tables().empty());
  // Nor does Create write over a page it cannot read.
  const int saves = s.mem.saves;
  // tp was loaded while the page could still be read, so this failure comes from Create's own
  // read.
  EXPECT_TRUE(tp->Create("new", TsFields()).second);
  EXPECT_EQ(s.mem.saves, saves);
}

}  // namespace
}  // namespace vorn::core
