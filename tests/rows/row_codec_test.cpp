#include <gtest/gtest.h>

#include "catalog/table_state.h"
#include "tests/catalog/catalog_fixture.h"

namespace vorn::core {
namespace {

using types::FieldValue;
using types::Value;

// A table record with the given master fields and version 1 = all of them in order.
std::unique_ptr<Table> MakeTable(const page::HandleDb& h, std::vector<types::FieldInfo> fields) {
  auto t = std::make_unique<Table>(h, IndexMetaPage(h));
  SchemaVersion v{1, {}};
  for (size_t i = 0; i < fields.size(); i++) v.FieldIndices.push_back(static_cast<uint8_t>(i));
  t->Field = std::move(fields);
  t->activeVersion = 1;
  t->versions = {v};
  return t;
}

class RowCodec : public ::testing::Test {
 protected:
  test::MemHandle mem;
  std::unique_ptr<Table> t = MakeTable(mem.Handle(), test::TsFields());
};

TEST_F(RowCodec, EncodesTheDocumentedLayoutAndDecodesIt) {
  EXPECT_EQ(t->calcRowDataSize(), 43u);
  auto [row, err] = t->serializeRow(std::vector<FieldValue>{
      {"TS", uint64_t{1000}}, {"Name", test::NameBytes("Alice")}, {"Age", int16_t{25}}});
  ASSERT_FALSE(err);
  page::Bytes want = {1, 0, 0, 0, 0, 0, 0, 0x03, 0xe8};
  page::Bytes name = test::NameBytes("Alice");
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0x00);
  want.push_back(0x19);
  EXPECT_EQ(row, want);

  auto [vals, derr] = t->deserializeRow(row);
  ASSERT_FALSE(derr);
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].FieldName, "TS");
  EXPECT_EQ(vals[0].Value, Value(uint64_t{1000}));
  EXPECT_EQ(vals[1].Value, Value(name));
  EXPECT_EQ(vals[2].FieldName, "Age");
  EXPECT_EQ(vals[2].Value, Value(int16_t{25}));
}

TEST_F(RowCodec, ValueSelectionRules) {
  auto enc = [&](std::vector<FieldValue> v) {
    auto [row, err] = t->serializeRow(v);
    EXPECT_FALSE(err) << err.Message();
    return row;
  };
  const page::Bytes base = enc({{"TS", uint64_t{7}}, {"Name", test::NameBytes("Bo")}, {"Age", int16_t{-2}}});
  // Order does not matter; the first value for a field wins; unknown names are ignored.
  EXPECT_EQ(enc({{"Age", int16_t{-2}},
                 {"Nope", uint64_t{9}},
                 {"Name", test::NameBytes("Bo")},
                 {"TS", uint64_t{7}},
                 {"TS", uint64_t{8}}}),
            base);
  // A 40-byte string is cut to its 32-byte slot and leaves the next slot alone.
  page::Bytes longName = test::NameBytes("Bo", 40);
  std::fill(longName.begin() + 32, longName.end(), 0xEE);
  EXPECT_EQ(enc({{"TS", uint64_t{7}}, {"Name", longName}, {"Age", int16_t{-2}}}), base);
  // An omitted field is zero and reads back as zero.
  page::Bytes noAge = enc({{"TS", uint64_t{7}}, {"Name", test::NameBytes("Bo")}});
  EXPECT_EQ(noAge[41], 0);
  EXPECT_EQ(noAge[42], 0);
  EXPECT_EQ(t->deserializeRow(noAge).first[2].Value, Value(int16_t{0}));
}

TEST_F(RowCodec, IntegerFieldsRefuseValuesTheyCannotHold) {
  auto tbl = MakeTable(mem.Handle(), {{types::FieldType_1byte, "u8"},
                                      {types::FieldType_2byte, "i16"},
                                      {types::FieldType_4byte, "i32"},
                                      {types::FieldType_8byte, "u64"}});
  struct Case {
    const char* field;
    Value value;
    Error want;  // empty: accepted
    Value readBack;
  } cases[] = {
      {"i32", page::Bytes{1, 2, 3, 4}, ErrFieldValueKind, {}},
      {"u64", page::Bytes{}, ErrFieldValueKind, {}},
      {"u8", int32_t{300}, ErrFieldValueRange, {}},
      {"u8", int16_t{-1}, ErrFieldValueRange, {}},
      {"i16", int32_t{70000}, ErrFieldValueRange, {}},
      {"i32", uint64_t{1} << 31, ErrFieldValueRange, {}},
      {"u64", int32_t{-1}, ErrFieldValueRange, {}},
      // An integer of another kind that fits is stored in the field's own kind.
      {"i16", int32_t{-25}, Error(), int16_t{-25}},
      {"u64", int32_t{5}, Error(), uint64_t{5}},
      {"u8", uint64_t{255}, Error(), uint8_t{255}},
  };
  for (const Case& c : cases) {
    auto [row, err] = tbl->serializeRow(std::vector<FieldValue>{{c.field, c.value}});
    EXPECT_EQ(err, c.want) << c.field << ": " << err.Message();
    if (!c.want) {
      auto vals = tbl->deserializeRow(row).first;
      EXPECT_EQ(vals[tbl->findFieldIndex(c.field)].Value, c.readBack) << c.field;
    }
  }
  // The full signed range round-trips.
  auto [row, err] =
      tbl->serializeRow(std::vector<FieldValue>{{"i16", int16_t{-32768}}, {"i32", int32_t{-7}}});
  ASSERT_FALSE(err);
  auto vals = tbl->deserializeRow(row).first;
  EXPECT_EQ(vals[1].Value, Value(int16_t{-32768}));
  EXPECT_EQ(vals[2].Value, Value(int32_t{-7}));
}

TEST_F(RowCodec, HiddenFieldKeepsItsSlotButIsNotReturned) {
  auto tbl = MakeTable(mem.Handle(), {{0x84, "secret"}, {types::FieldType_2byte, "Age"}});
  EXPECT_EQ(tbl->calcRowDataSize(), 11u);
  auto [row, err] = tbl->serializeRow(
      std::vector<FieldValue>{{"secret", page::Bytes{9, 9, 9, 9, 9, 9, 9, 9}}, {"Age", int16_t{3}}});
  ASSERT_FALSE(err);
  EXPECT_EQ(row, (page::Bytes{1, 9, 9, 9, 9, 9, 9, 9, 9, 0, 3}));
  auto vals = tbl->deserializeRow(row).first;
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].FieldName, "Age");
}

TEST_F(RowCodec, ShortUnknownAndEmptyRows) {
  EXPECT_TRUE(t->deserializeRow({}).first.empty());
  page::Bytes v2(43, 0);
  v2[0] = 2;
  EXPECT_TRUE(t->deserializeRow(v2).first.empty());
  // A row cut inside the Name slot returns only TS.
  page::Bytes shortRow(20, 0);
  shortRow[0] = 1;
  auto vals = t->deserializeRow(shortRow).first;
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].FieldName, "TS");
  // Without a schema for the active version a row is its version byte alone.
  t->activeVersion = 5;
  EXPECT_EQ(t->calcRowDataSize(), 1u);
  EXPECT_EQ(t->serializeRow(std::vector<FieldValue>{{"TS", uint64_t{1}}}).first, page::Bytes{5});
}

TEST_F(RowCodec, VersionNamingAFieldPastTheMasterListIsACorruptSchema) {
  t->versions[0].FieldIndices.push_back(200);
  auto [row, err] = t->serializeRow(std::vector<FieldValue>{{"TS", uint64_t{1}}});
  EXPECT_EQ(err, ErrCorruptSchema);
  page::Bytes stored(60, 0);
  stored[0] = 1;
  EXPECT_EQ(t->deserializeRow(stored).second, ErrCorruptSchema);
}

}  // namespace
}  // namespace vorn::core
