// Row operations through the public Table API on tables that hold their rows in a time
// index, a primary index, or both: ids and counts, searches, deletes, whole-row
// updates, the inserter, refusals, and the same after closing and reopening.
#include <gtest/gtest.h>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

struct Layout {
  const char* label;
  std::vector<IndexDef> defs;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.label; }

const Layout kLayouts[] = {
    {"Time", {kTime}},
    {"Primary", {kPrimary}},
    {"TimeAndPrimary", {kTime, kPrimary}},
    {"PrimaryAndTime", {kPrimary, kTime}},
};

const Row kR1{1000, "Alice", 25, 7};
const Row kR2{2000, "Bob", 30, 8};
const Row kR3{3000, "Carol", 28, 9};

class RowOps : public TableDB, public ::testing::WithParamInterface<Layout> {
 protected:
  const std::vector<IndexDef>& Defs() { return GetParam().defs; }
  void Fill() {
    ASSERT_NE(MakeTable(Defs()), nullptr);
    internal::TableImpl::Of(*T()).onWrite = [this] { writes_++; };
    EXPECT_EQ(Insert(kR1), 1u);
    EXPECT_EQ(Insert(kR2), 2u);
    EXPECT_EQ(Insert(kR3), 3u);
    EXPECT_EQ(writes_, 3);
  }
  // Every index of the layout finds exactly these rows, and the count agrees.
  void ExpectRows(const std::vector<Row>& rows) {
    EXPECT_EQ(T()->TotalRows(), rows.size());
    for (const IndexDef& d : Defs()) {
      for (const Row& r : rows) {
        auto [got, err] = Find(d, KeyOf(d, r));
        EXPECT_FALSE(err) << d.name << " " << r << ": " << err.Message();
        EXPECT_EQ(got, r) << d.name;
      }
    }
  }
  int writes_ = 0;
};

TEST_P(RowOps, IdsCountsAndSearchesSurviveReopen) {
  Fill();
  ExpectRows({kR1, kR2, kR3});
  if (Defs().empty()) {
    EXPECT_EQ(Find(kTime, KeyOf(kTime, kR1)).second, ErrFieldNotFound);
  }
  Reopen();
  ExpectRows({kR1, kR2, kR3});
  // A table loaded at open takes rows too, with the next id.
  const Row r4{4000, "Dan", 40, 10};
  EXPECT_EQ(Insert(r4), 4u);
  ExpectRows({kR1, kR2, kR3, r4});
  Reopen();
  ExpectRows({kR1, kR2, kR3, r4});
}

TEST_P(RowOps, AbsentKeysAndNamesChangeNothing) {
  Fill();
  const Row ghost{9000, "Nobody", 1, 1};
  for (const IndexDef& d : Defs()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(Find(d, KeyOf(d, ghost)).second, ErrFieldNotFound);
    EXPECT_EQ(T()->DeleteRow(d.name, KeyOf(d, ghost)), ErrNotFound);
    EXPECT_EQ(T()->UpdateRow(d.name, KeyOf(d, ghost), Values(ghost)), ErrFieldNotFound);
    // An empty key and a short one are refused, not taken for absent keys.
    EXPECT_EQ(Find(d, {}).second, ErrKeyWrongLength);
    EXPECT_EQ(T()->DeleteRow(d.name, Bytes{1, 2}), ErrKeyWrongLength);
  }
  // A name the table has no index of is its own error.
  const IndexDef missing{"idx_missing", IndexTypeTime, 0};
  EXPECT_EQ(Find(missing, KeyOf(missing, ghost)).second, ErrIndexNotFound);
  EXPECT_EQ(T()->DeleteRow(missing.name, KeyOf(missing, ghost)), ErrIndexNotFound);
  EXPECT_EQ(T()->UpdateRow(missing.name, KeyOf(missing, ghost), Values(ghost)), ErrIndexNotFound);
  EXPECT_EQ(writes_, 3);  // no failed operation reported a write
  ExpectRows({kR1, kR2, kR3});
}

TEST_P(RowOps, DeleteRemovesOnlyThatRow) {
  Fill();
  std::vector<Row> left = {kR1, kR2, kR3};
  // Delete one row through each index of the layout in turn.
  for (const IndexDef& d : Defs()) {
    const Row victim = left.front();
    ASSERT_FALSE(T()->DeleteRow(d.name, KeyOf(d, victim))) << d.name;
    left.erase(left.begin());
    ExpectGoneEverywhere(Defs(), victim);
    ExpectRows(left);
    EXPECT_EQ(T()->DeleteRow(d.name, KeyOf(d, victim)), ErrNotFound);
  }
  EXPECT_EQ(writes_, 3 + static_cast<int>(Defs().size()));
  Reopen();
  ExpectRows(left);
}

TEST_P(RowOps, UpdateReplacesTheWholeRow) {
  Fill();
  for (const IndexDef& d : Defs()) {
    SCOPED_TRACE(d.name);
    // Values for TS and Name only: Age and Code become zeros.
    const std::vector<FieldValue> partial = {{"TS", kR2.ts}, {"Name", NameKey("Bobby")}};
    const int before = writes_;
    ASSERT_FALSE(T()->UpdateRow(d.name, KeyOf(d, kR2), partial));
    EXPECT_EQ(writes_, before + 1);
    const Row want{kR2.ts, "Bobby", 0, 0};
    ExpectRows({kR1, want, kR3});
    ASSERT_FALSE(T()->UpdateRow(d.name, KeyOf(d, kR2), Values(kR2)));  // and back
  }
  ExpectRows({kR1, kR2, kR3});
  Reopen();
  ExpectRows({kR1, kR2, kR3});
}

TEST_P(RowOps, InserterStoresTheSameRowAsInsertRow) {
  ASSERT_NE(MakeTable(Defs()), nullptr);
  EXPECT_EQ(Insert(kR1), 1u);
  // The type argument is ignored, even when it names another type.
  auto ins = T()->Insert();
  ins.Set("TS", kR2.ts, FieldType_1byte)
      .Set("Name", NameKey(kR2.name), FieldType_8byte)
      .Set("Age", kR2.age)
      .Set("Code", kR2.code);
  auto [id, err] = ins.Exec();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(id, 2u);
  ExpectRows({kR1, kR2});
  // A refused value is no row and no id.
  auto bad = T()->Insert().Set("Age", Bytes{1, 2}).Exec();
  EXPECT_EQ(bad.first, 0u);
  EXPECT_EQ(bad.second, ErrFieldValueKind);
  EXPECT_EQ(T()->TotalRows(), 2u);
  EXPECT_EQ(Insert(kR3), 3u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowOps, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::test
