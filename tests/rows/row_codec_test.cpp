#include <gtest/gtest.h>

#include "rows/row_codec.h"
#include "tests/catalog/catalog_fixture.h"

namespace vorn::core {
namespace {

// A table record with the given master fields and version 1 = all of them in order.
std::unique_ptr<TableState> MakeTable(const page::HandleDb& h, std::vector<FieldInfo> fields) {
  auto t = std::make_unique<TableState>(h, IndexMetaPage(h));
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
  std::unique_ptr<TableState> t = MakeTable(mem.Handle(), test::TsFields());
};

TEST_F(RowCodec, EncodesTheDocumentedLayoutAndDecodesIt) {
  EXPECT_EQ(calcRowDataSize(*t), 43u);
  auto [row, err] = serializeRow(*t, std::vector<FieldValue>{
      {"TS", uint64_t{1000}}, {"Name", test::NameBytes("Alice")}, {"Age", int16_t{25}}});
  ASSERT_FALSE(err);
  Bytes want = {1, 0, 0, 0, 0, 0, 0, 0x03, 0xe8};
  Bytes name = test::NameBytes("Alice");
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0x00);
  want.push_back(0x19);
  EXPECT_EQ(row, want);

  auto [vals, derr] = deserializeRow(*t, row);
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
    auto [row, err] = serializeRow(*t, v);
    EXPECT_FALSE(err) << err.Message();
    return row;
  };
  const Bytes base = enc({{"TS", uint64_t{7}}, {"Name", test::NameBytes("Bo")}, {"Age", int16_t{-2}}});
  // Order does not matter; the first value for a field wins.
  EXPECT_EQ(enc({{"Age", int16_t{-2}}, {"Name", test::NameBytes("Bo")}, {"TS", uint64_t{7}}, {"TS", uint64_t{8}}}),
            base);
  // The first value wins whole: a shorter byte string leaves nothing of a later, longer one.
  EXPECT_EQ(enc({{"TS", uint64_t{7}}, {"Name", Bytes{'B', 'o'}}, {"Age", int16_t{-2}}, {"Name", Bytes(32, 0xEE)}}),
            base);
  // Every value is checked, the losing ones too: an integer for a byte field is refused
  // wherever it stands, never taken as an absent value.
  for (const std::vector<FieldValue>& v : {
           std::vector<FieldValue>{{"TS", uint64_t{7}}, {"Name", uint64_t{5}}, {"Name", Bytes(32, 0xEE)}},
           std::vector<FieldValue>{{"TS", uint64_t{7}}, {"Name", Bytes(32, 0xEE)}, {"Name", int16_t{5}}}}) {
    EXPECT_EQ(serializeRow(*t, v).second, ErrFieldValueKind);
  }
  // A name the table does not have is refused, not ignored.
  std::vector<FieldValue> unknown = {{"TS", uint64_t{7}}, {"Nope", uint64_t{9}}};
  EXPECT_EQ(serializeRow(*t, unknown).second, ErrUnknownField);
  // A 40-byte string is cut to its 32-byte slot and leaves the next slot alone.
  Bytes longName = test::NameBytes("Bo", 40);
  std::fill(longName.begin() + 32, longName.end(), 0xEE);
  EXPECT_EQ(enc({{"TS", uint64_t{7}}, {"Name", longName}, {"Age", int16_t{-2}}}), base);
  // An omitted field is zero and reads back as zero.
  Bytes noAge = enc({{"TS", uint64_t{7}}, {"Name", test::NameBytes("Bo")}});
  EXPECT_EQ(noAge[41], 0);
  EXPECT_EQ(noAge[42], 0);
  EXPECT_EQ(deserializeRow(*t, noAge).first[2].Value, Value(int16_t{0}));
}

TEST_F(RowCodec, IntegerFieldsRefuseValuesTheyCannotHold) {
  auto tbl = MakeTable(mem.Handle(), {{FieldType_1byte, "u8"},
                                      {FieldType_2byte, "i16"},
                                      {FieldType_4byte, "i32"},
                                      {FieldType_8byte, "u64"}});
  struct Case {
    const char* field;
    Value value;
    Error want;  // empty: accepted
    Value readBack;
  } cases[] = {
      {"i32", Bytes{1, 2, 3, 4}, ErrFieldValueKind, {}},
      {"u64", Bytes{}, ErrFieldValueKind, {}},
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
    auto [row, err] = serializeRow(*tbl, std::vector<FieldValue>{{c.field, c.value}});
    EXPECT_EQ(err, c.want) << c.field << ": " << err.Message();
    if (!c.want) {
      auto vals = deserializeRow(*tbl, row).first;
      EXPECT_EQ(vals[tbl->findFieldIndex(c.field)].Value, c.readBack) << c.field;
    }
  }
  // The full signed range round-trips.
  auto [row, err] =
      serializeRow(*tbl, std::vector<FieldValue>{{"i16", int16_t{-32768}}, {"i32", int32_t{-7}}});
  ASSERT_FALSE(err);
  auto vals = deserializeRow(*tbl, row).first;
  EXPECT_EQ(vals[1].Value, Value(int16_t{-32768}));
  EXPECT_EQ(vals[2].Value, Value(int32_t{-7}));
}

TEST_F(RowCodec, HiddenFieldKeepsItsSlotButIsNotReturned) {
  auto tbl = MakeTable(mem.Handle(), {{0x84, "secret"}, {FieldType_2byte, "Age"}});
  EXPECT_EQ(calcRowDataSize(*tbl), 11u);
  auto [row, err] = serializeRow(*tbl, 
      std::vector<FieldValue>{{"secret", Bytes{9, 9, 9, 9, 9, 9, 9, 9}}, {"Age", int16_t{3}}});
  ASSERT_FALSE(err);
  EXPECT_EQ(row, (Bytes{1, 9, 9, 9, 9, 9, 9, 9, 9, 0, 3}));
  auto vals = deserializeRow(*tbl, row).first;
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].FieldName, "Age");
}

// A stored row that cannot be read whole under a version the table has is damage: never
// a row with fewer (or no) fields.
TEST_F(RowCodec, EmptyShortAndUnknownVersionRowsAreCorrupt) {
  Bytes v2(43, 0);
  v2[0] = 2;
  Bytes cut(20, 0);  // ends inside the Name slot
  cut[0] = 1;
  Bytes oneShort(42, 0);
  oneShort[0] = 1;
  for (const Bytes& row : {Bytes{}, v2, cut, oneShort}) {
    auto [vals, err] = deserializeRow(*t, row);
    EXPECT_TRUE(err.IsCorrupt()) << row.size() << ": " << err.Message();
    EXPECT_TRUE(vals.empty()) << row.size();
  }
  // Nothing is encoded under an active version the schema does not have.
  t->activeVersion = 5;
  auto [row, err] = serializeRow(*t, std::vector<FieldValue>{{"TS", uint64_t{1}}});
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_TRUE(row.empty());
}

TEST_F(RowCodec, VersionNamingAFieldPastTheMasterListIsACorruptSchema) {
  t->versions[0].FieldIndices.push_back(200);
  auto [row, err] = serializeRow(*t, std::vector<FieldValue>{{"TS", uint64_t{1}}});
  EXPECT_EQ(err, ErrCorruptSchema);
  Bytes stored(60, 0);
  stored[0] = 1;
  EXPECT_EQ(deserializeRow(*t, stored).second, ErrCorruptSchema);
}

}  // namespace
}  // namespace vorn::core

namespace vorn::core {
namespace {

// Keys an application builds with EncodeKey are exactly the slots the rows store.
TEST(EncodeKey, GivesTheRowEncodingOrTheValueError) {
  struct Case {
    FieldType type;
    Value value;
    Bytes want;
    Error err;
  } cases[] = {
      {FieldType_8byte, uint64_t{1000}, {0, 0, 0, 0, 0, 0, 0x03, 0xe8}, Error()},
      {FieldType_2byte, int16_t{-2}, {0xff, 0xfe}, Error()},
      {FieldType_4byte, int32_t{7}, {0, 0, 0, 7}, Error()},
      {FieldType_1byte, uint8_t{9}, {9}, Error()},
      {FieldType_16byte, Bytes{'a', 'b'}, {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Error()},
      {FieldType_1byte, int32_t{300}, {}, ErrFieldValueRange},
      {FieldType_8byte, Bytes{1, 2}, {}, ErrFieldValueKind},
      {FieldType_16byte, uint64_t{5}, {}, ErrFieldValueKind},
      {FieldType_Dynamicbyte, int16_t{0}, {}, ErrFieldValueKind},
      {FieldType_2byte | 0x80, int16_t{-2}, {0xff, 0xfe}, Error()},  // hidden: by its code
      {0x7f, uint64_t{1}, {}, Error()},  // not a registered code: an empty key
  };
  for (const Case& c : cases) {
    auto [key, err] = EncodeKey(c.type, c.value);
    EXPECT_EQ(err, c.err) << int(c.type);
    EXPECT_EQ(key, c.want) << int(c.type);
  }
}

}  // namespace
}  // namespace vorn::core
