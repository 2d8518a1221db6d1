// The checks on the write side: error kinds, refused inserts and keys, index back-fill,
// updates that never touch another row, and batch inserts.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "rows/table_impl.h"
#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

TEST(ErrorKind, EveryNamedErrorHasItsKind) {
  struct Case {
    const Error* err;
    ErrorKind kind;
  } cases[] = {
      {&ErrNotFound, ErrorKind::NotFound},           {&ErrFieldNotFound, ErrorKind::NotFound},
      {&ErrTableExists, ErrorKind::AlreadyExists},   {&ErrIndexExists, ErrorKind::AlreadyExists},
      {&ErrKeyExists, ErrorKind::AlreadyExists},     {&ErrFieldValueKind, ErrorKind::InvalidArgument},
      {&ErrUnknownField, ErrorKind::InvalidArgument}, {&ErrIndexNotFound, ErrorKind::InvalidArgument},
      {&ErrKeyWrongLength, ErrorKind::InvalidArgument}, {&ErrNoRowIndex, ErrorKind::InvalidArgument},
      {&ErrCorruptSchema, ErrorKind::Corrupt},       {&ErrNotVornFile, ErrorKind::Corrupt},
      {&ErrLocked, ErrorKind::Locked},               {&ErrClosed, ErrorKind::Closed},
      {&ErrReadOnly, ErrorKind::ReadOnly},           {&ErrFieldAllocateTooLarge, ErrorKind::TooLarge},
      {&ErrTransactionTooLarge, ErrorKind::TooLarge}, {&ErrTransactionOpen, ErrorKind::Locked},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err->Kind(), c.kind) << c.err->Message();
  EXPECT_EQ(Error().Kind(), ErrorKind::None);
  EXPECT_EQ(Error::FromErrno(EIO).Kind(), ErrorKind::IO);
  EXPECT_EQ(Error::Corrupt(3, "x").Kind(), ErrorKind::Corrupt);
  EXPECT_TRUE(Error::Corrupt(3, "x").IsCorrupt());
  EXPECT_EQ(Error::New("one-off").Kind(), ErrorKind::Other);
  // Texts and identities stay.
  EXPECT_EQ(ErrNotFound.Message(), "key not found");
  EXPECT_FALSE(ErrNotFound == ErrFieldNotFound);
}

class WriteChecks : public TableDB {};

TEST_F(WriteChecks, MissingRowIsNotFoundForSearchUpdateAndDelete) {
  Table* t = MakeTable({kTime, kBTree});
  Insert({10, "a", 1, 1});
  for (const IndexDef& d : {kTime, kBTree}) {
    const Bytes key = d.field == 0 ? Key64(99) : Key16(99);
    EXPECT_EQ(t->SearchByIndex(d.name, key).second.Kind(), ErrorKind::NotFound) << d.name;
    EXPECT_EQ(t->UpdateRow(d.name, key, Values({99, "x", 1, 1})).Kind(), ErrorKind::NotFound) << d.name;
    EXPECT_EQ(t->DeleteRow(d.name, key).Kind(), ErrorKind::NotFound) << d.name;
  }
}

TEST_F(WriteChecks, InsertWithoutARowHoldingIndexIsRefused) {
  Table* t = MakeTable({kBTree});
  auto [id, err] = t->InsertRow(Values({1, "a", 2, 3}));
  EXPECT_EQ(err, ErrNoRowIndex);
  EXPECT_EQ(t->TotalRows(), 0u);
  auto [first, berr] = t->InsertRows(std::vector<std::vector<FieldValue>>{Values({1, "a", 2, 3})});
  EXPECT_EQ(berr, ErrNoRowIndex);
  // Once a holding index exists the insert goes through and the other index sees it.
  ASSERT_FALSE(t->CreateIndex(kTime.name, kTime.kind, {0}));
  ASSERT_FALSE(t->InsertRow(Values({1, "a", 2, 3})).second);
  EXPECT_FALSE(t->SearchByIndex(kBTree.name, Key16(2)).second);
}

TEST_F(WriteChecks, InputThatCannotMeanWhatItSaysIsRefused) {
  Table* t = MakeTable({kTime, kBTree});
  Insert({10, "a", 7, 1});
  // A value naming no field of the table: refused, nothing stored.
  auto [id, err] = t->InsertRow({{"TS", uint64_t{11}}, {"Agee", int16_t{5}}});
  EXPECT_EQ(err, ErrUnknownField);
  EXPECT_EQ(t->TotalRows(), 1u);
  EXPECT_EQ(t->UpdateRow(kTime.name, Key64(10), {{"TS", uint64_t{10}}, {"Nope", int16_t{5}}}), ErrUnknownField);
  EXPECT_EQ(Find(kTime, Key64(10)).first, (Row{10, "a", 7, 1}));
  // Keys of another length than the index's field.
  Bytes nine = Key64(10);
  nine.push_back(0);
  EXPECT_EQ(t->SearchByIndex(kTime.name, nine).second, ErrKeyWrongLength);
  EXPECT_EQ(t->SearchByIndex(kTime.name, Bytes{0, 0, 0, 10}).second, ErrKeyWrongLength);
  EXPECT_EQ(t->DeleteRow(kBTree.name, Key32(7)), ErrKeyWrongLength);
  EXPECT_EQ(t->UpdateRow(kBTree.name, Bytes{7}, Values({10, "b", 7, 1})), ErrKeyWrongLength);
  // An index name the table does not have is not an absent row.
  EXPECT_EQ(t->SearchByIndex("no_such", Key64(10)).second, ErrIndexNotFound);
  EXPECT_EQ(t->DeleteRow("no_such", Key64(10)), ErrIndexNotFound);
  EXPECT_EQ(t->UpdateRow("no_such", Key64(10), Values({10, "b", 7, 1})), ErrIndexNotFound);
  EXPECT_EQ(t->TotalRows(), 1u);
}

// A second time index that lacks row A (defined, as older versions did, without being
// given the rows already there) and holds row B of the same timestamp: an update of A
// must not overwrite B there, nor a delete of A remove B.
TEST_F(WriteChecks, UpdateOfARowAnIndexLacksNeverChangesAnotherRow) {
  Table* t = MakeTable({kTime});
  Insert({50, "A", 1, 1});
  auto& impl = internal::TableImpl::Of(*t);
  ASSERT_FALSE(impl.state.indexMeta.CreateIndex("ts2", IndexTypeTime, std::vector<uint8_t>{0}).second);
  impl.router.Forget();
  Insert({50, "B", 2, 2});
  auto viaTs2 = [&] { return FromValues(t->SearchByIndex("ts2", Key64(50)).first); };
  ASSERT_EQ(viaTs2(), (Row{50, "B", 2, 2}));
  // Update A through the first index (which finds A first).
  ASSERT_EQ(Find(kTime, Key64(50)).first.name, "A");
  ASSERT_FALSE(t->UpdateRow(kTime.name, Key64(50), Values({50, "A2", 9, 9})));
  EXPECT_EQ(viaTs2(), (Row{50, "B", 2, 2}));
  ASSERT_FALSE(t->DeleteRow(kTime.name, Key64(50)));
  EXPECT_EQ(viaTs2(), (Row{50, "B", 2, 2}));
}

// An index defined on a populated table finds every row, for every kind, as the model
// says, and again after reopening.
TEST_F(WriteChecks, IndexDefinedLaterCoversEveryExistingRow) {
  const std::vector<IndexDef> later = {kPrimary, kStr, kBTree, kCompose, {"idx_Ts2", IndexTypeTime, 0}};
  MakeTable({kTime});
  std::map<uint64_t, Row> model;
  std::mt19937 rng(5);
  for (int i = 0; i < 600; i++) {
    Row r{static_cast<uint64_t>(i * 3 + 1), "n" + std::to_string(i), static_cast<int16_t>(i), i * 11};
    Insert(r);
    model[r.ts] = r;
  }
  // Some deleted and updated before the indexes exist.
  for (uint64_t ts = 1; ts < 1800; ts += 111) {
    ASSERT_FALSE(T()->DeleteRow(kTime.name, Key64(ts)));
    model.erase(ts);
  }
  for (int i = 0; i < 600; i += 29) {
    const uint64_t ts = static_cast<uint64_t>(i * 3 + 1);
    if (!model.count(ts)) continue;
    Row r = model[ts];
    r.age = static_cast<int16_t>(-r.age - 1);
    ASSERT_FALSE(T()->UpdateRow(kTime.name, Key64(ts), Values(r)));
    model[ts] = r;
  }
  for (const IndexDef& d : later) ASSERT_FALSE(T()->CreateIndex(d.name, d.kind, {d.field})) << d.name;
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& [ts, r] : model) {
      for (const IndexDef& d : later) {
        auto [got, err] = Find(d, KeyOf(d, r));
        ASSERT_FALSE(err) << d.name << " " << r << ": " << err.Message();
        EXPECT_EQ(got, r) << d.name;
      }
    }
    // Deleting through a back-filled index removes the row everywhere.
    if (pass == 0) {
      const Row r = model.begin()->second;
      ASSERT_FALSE(T()->DeleteRow(kBTree.name, Key16(r.age)));
      model.erase(r.ts);
      ExpectGoneEverywhere({kTime, kPrimary, kBTree}, r);
      Reopen();
    }
  }
  EXPECT_EQ(T()->TotalRows(), model.size());
}

TEST_F(WriteChecks, FailedBackFillLeavesNoIndex) {
  Table* t = MakeTable({kTime});
  Insert({5, "a", 1, 1});
  Insert({5, "b", 2, 2});  // the time index takes equal timestamps; a primary index cannot
  EXPECT_EQ(t->CreateIndex(kPrimary.name, kPrimary.kind, {0}), ErrKeyExists);
  EXPECT_EQ(t->SearchByIndex(kPrimary.name, Key64(5)).second, ErrIndexNotFound);
  // The name is free again, and the table works as before.
  ASSERT_FALSE(t->CreateIndex(kBTree.name, kBTree.kind, {2}));
  Insert({6, "c", 3, 3});
  Reopen();
  EXPECT_EQ(T()->SearchByIndex(kPrimary.name, Key64(5)).second, ErrIndexNotFound);
  EXPECT_EQ(Find(kBTree, Key16(2)).first, (Row{5, "b", 2, 2}));
  EXPECT_EQ(Find(kBTree, Key16(3)).first, (Row{6, "c", 3, 3}));
}

// An index defined once every row is deleted gets no rows: the file still opens (an index
// that must hold rows yet has no entry page would be damage) and later rows reach it.
TEST_F(WriteChecks, IndexDefinedOnAnEmptiedTableReopens) {
  Table* t = MakeTable({kTime});
  for (uint64_t ts = 1; ts <= 3; ts++) Insert({ts, "x", 1, 1});
  for (uint64_t ts = 1; ts <= 3; ts++) ASSERT_FALSE(t->DeleteRow(kTime.name, Key64(ts)));
  ASSERT_FALSE(t->CreateIndex(kBTree.name, kBTree.kind, {2}));
  Reopen();
  Insert({4, "y", 9, 9});
  EXPECT_EQ(Find(kBTree, Key16(9)).first, (Row{4, "y", 9, 9}));
}

TEST_F(WriteChecks, BatchInsertsAreOneStatementEach) {
  Table* t = MakeTable({kPrimary, kBTree});
  std::vector<std::vector<FieldValue>> rows;
  for (int i = 1; i <= 300; i++) rows.push_back(Values({static_cast<uint64_t>(i), "r", static_cast<int16_t>(i), i}));
  auto [first, err] = t->InsertRows(rows);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(t->TotalRows(), 300u);
  // A batch with one bad row (a duplicate key, a value out of range, an unknown field) inserts nothing.
  struct Bad {
    std::vector<FieldValue> row;
    Error want;
  } bads[] = {{Values({5, "dup", 1, 1}), ErrKeyExists},
              {{{"TS", uint64_t{900}}, {"Age", int32_t{70000}}}, ErrFieldValueRange},
              {{{"TS", uint64_t{901}}, {"Agee", int16_t{1}}}, ErrUnknownField}};
  for (const Bad& b : bads) {
    std::vector<std::vector<FieldValue>> batch = {Values({1000, "x", 1000, 1}), b.row, Values({1001, "y", 1001, 1})};
    EXPECT_EQ(t->InsertRows(batch).second, b.want);
    EXPECT_EQ(t->TotalRows(), 300u);
    EXPECT_EQ(t->SearchByIndex(kPrimary.name, Key64(1000)).second, ErrFieldNotFound);
  }
  // The appender: rows by position, flushed every batch and at the end.
  auto [app, aerr] = t->NewAppender({"TS", "Age", "Code"}, 64);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(t->NewAppender({"TS", "Nope"}).second, ErrUnknownField);
  for (int i = 0; i < 200; i++) {
    ASSERT_FALSE(app.Append({uint64_t(2000 + i), int16_t(i), int32_t(-i)}));
  }
  EXPECT_EQ(app.Append({uint64_t{1}}), ErrValueCount);
  EXPECT_EQ(app.Append({uint64_t{3000}, int32_t{70000}, int32_t{0}}), ErrFieldValueRange);
  EXPECT_EQ(app.Pending(), 200u % 64);
  ASSERT_FALSE(app.Flush());
  EXPECT_EQ(t->TotalRows(), 500u);
  Reopen();
  for (int i = 0; i < 200; i += 13) {
    EXPECT_EQ(Find(kPrimary, Key64(2000 + i)).first, (Row{uint64_t(2000 + i), "", int16_t(i), -i}));
  }
  EXPECT_EQ(Find(kBTree, Key16(300)).first, (Row{300, "r", 300, 300}));
}

}  // namespace
}  // namespace vorn::test
