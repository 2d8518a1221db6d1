// A table operation is one statement: when it fails part-way (a read error at any point,
// a key refused by a later index, damage met in the middle) nothing of it stays. Each
// operation here runs against a table of several data pages, chain pages and tree levels,
// with a pool small enough that pages are read from the file throughout, and fails at
// its first read, its second, ... until it succeeds. After each failure the table must be
// exactly as before (every index scanned, the row count, the whole-file check), the same
// operation run again in the same process must give exactly what a clean run gives
// (nothing the failure left in memory may steer it), and both must hold after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rows/table_fixture.h"
#include "tests/support/fault_fs.h"
#include "vorn/check.h"
#include "vorn/transaction.h"

namespace vorn::test {
namespace {

const std::vector<IndexDef> kAll = {kTime, kPrimary, kStr, kBTree, kCompose};

Row RowAt(uint64_t i) {
  return Row{i * 10, "R" + std::to_string(i), static_cast<int16_t>(i % 97), static_cast<int32_t>(i % 251)};
}

// Every index's rows in its own order (ids and values), and the row count.
std::string Dump(Table& t) {
  std::ostringstream out;
  out << "total " << t.TotalRows() << "\n";
  for (const IndexInfo& info : t.Indexes()) {
    out << info.Name << ":";
    RowScan scan = t.Scan(info.Name);
    for (const RowView& row : scan) {
      const ByteView name = row.Raw(1);
      out << " " << row.ID() << ":" << row.Uint(0) << "," << std::string(name.begin(), name.end()).c_str() << ","
          << row.Int(2) << "," << row.Int(3);
    }
    if (scan.Err()) out << " error " << scan.Err().Message();
    out << "\n";
  }
  return out.str();
}

std::string Problems(DB& db) {
  auto [report, err] = db.Check();
  if (err) return "check failed: " + err.Message();
  std::string s;
  for (const CheckProblem& p : report.problems) s += p.Text() + "\n";
  return s;
}

struct Op {
  std::string label;
  std::function<Error(Table&)> run;
};

std::vector<std::vector<FieldValue>> Batch(uint64_t from, uint64_t n, uint64_t dupAt = 0) {
  std::vector<std::vector<FieldValue>> rows;
  for (uint64_t i = from; i < from + n; i++) rows.push_back(Values(RowAt(i == dupAt ? 5 : i)));
  return rows;
}

const std::string kPath = "stmt.db";

// The file every case starts from: 600 rows in all five indexes, made once.
const std::vector<uint8_t>& BaseImage() {
  static const std::vector<uint8_t> image = [] {
    FaultFS fs;
    Options o;
    o.fs = &fs;
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    auto [db, err] = DB::Open(kPath, o);
    EXPECT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("Rows", RowFields());
    EXPECT_FALSE(terr) << terr.Message();
    for (const IndexDef& d : kAll) EXPECT_FALSE(t->CreateIndex(d.name, d.kind, {d.field}));
    // Every other row first, then the rest: data pages of the time index split in the middle.
    std::vector<std::vector<FieldValue>> odd, even;
    for (uint64_t i = 1; i <= 600; i++) (i % 2 ? odd : even).push_back(Values(RowAt(i)));
    EXPECT_FALSE(t->InsertRows(odd).second);
    EXPECT_FALSE(t->InsertRows(even).second);
    EXPECT_FALSE(db->Close());
    return fs.Contents(kPath);
  }();
  return image;
}

class StatementFaults : public ::testing::Test {
 protected:
  const std::string path = kPath;

  void SetUp() override {
    opts.fs = &fs;
    opts.autoCommitDelay = std::chrono::nanoseconds(0);
    opts.dirtyThreshold = 0;
    // A pool that holds a few pages only: an operation reads its pages as it goes.
    opts.bufferPoolCapacity = 4;
  }

  std::unique_ptr<DB> OpenImage() {
    fs.SetContents(path, BaseImage());
    auto [db, err] = DB::Open(path, opts);
    EXPECT_FALSE(err) << err.Message();
    return std::move(db);
  }

  // Opens the transaction and makes its earlier change, which a failed statement must
  // leave: a row deleted and put back (under a new id).
  Transaction Prelude(DB& db, Table& t) {
    auto [tx, err] = db.Begin();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(t.DeleteRow(kTime.name, Key64(RowAt(3).ts)));
    EXPECT_FALSE(t.InsertRow(Values(RowAt(3))).second);
    return std::move(tx);
  }

  // The state before and after a clean run of op (inside a transaction when txn).
  std::pair<std::string, std::string> Reference(const Op& op, bool txn) {
    auto db = OpenImage();
    Table& t = *db->GetTable("Rows");
    const std::string before = Dump(t);
    Transaction tx;
    if (txn) tx = Prelude(*db, t);
    Error err = op.run(t);
    EXPECT_FALSE(err) << op.label << ": " << err.Message();
    if (txn) {
      EXPECT_FALSE(tx.Commit());
    }
    std::string after = Dump(t);
    EXPECT_FALSE(db->Close());
    return {before, after};
  }

  void RunEveryFailure(const Op& op, bool txn) {
    const auto [before, after] = Reference(op, txn);
    ASSERT_NE(before, after) << op.label;
    for (int k = 1;; k++) {
      ASSERT_LT(k, 2000) << op.label;
      const std::string where = op.label + (txn ? " in a transaction" : "") + ", read " + std::to_string(k) + " fails";
      auto db = OpenImage();
      Table& t = *db->GetTable("Rows");
      Transaction tx;
      if (txn) tx = Prelude(*db, t);
      const std::string start = txn ? Dump(t) : before;
      const int64_t reads = fs.reads;
      fs.FailRead(k);
      Error err = op.run(t);
      const bool triggered = fs.reads - reads >= k;
      fs.FailRead(0);
      if (!triggered) {
        EXPECT_FALSE(err) << where << ": " << err.Message();
        break;
      }
      if (!err) {
        // A read the operation did not need (a prefetch-like read failing silently would
        // be a fault of its own, but a successful run must then be whole).
        if (txn) {
        EXPECT_FALSE(tx.Commit()) << where;
      }
        EXPECT_EQ(Dump(t), after) << where << " (reported success)";
        EXPECT_FALSE(db->Close());
        continue;
      }
      EXPECT_EQ(Dump(t), start) << where << ": " << err.Message();
      EXPECT_EQ(Problems(*db), "") << where;
      Error again = op.run(t);
      EXPECT_FALSE(again) << where << ", run again: " << again.Message();
      if (txn) {
        EXPECT_FALSE(tx.Commit()) << where;
      }
      EXPECT_EQ(Dump(t), after) << where << ", run again";
      ASSERT_FALSE(db->Close()) << where;
      db.reset();
      auto [db2, err2] = DB::Open(path, opts);
      ASSERT_FALSE(err2) << err2.Message();
      EXPECT_EQ(Dump(*db2->GetTable("Rows")), after) << where << ", reopened";
      EXPECT_EQ(Problems(*db2), "") << where << ", reopened";
      ASSERT_FALSE(db2->Close());
      if (HasFailure()) return;
    }
  }

  FaultFS fs;
  Options opts;
};

const Op kOps[] = {
    {"insert in the middle", [](Table& t) { return t.InsertRow(Values(Row{2995, "Mid", 3, 4})).second; }},
    {"insert batch", [](Table& t) { return t.InsertRows(Batch(2000, 400)).second; }},
    {"delete row via time", [](Table& t) { return t.DeleteRow(kTime.name, Key64(RowAt(300).ts)); }},
    {"delete row via name", [](Table& t) { return t.DeleteRow(kStr.name, NameKey(RowAt(301).name)); }},
    {"update row via age",
     [](Table& t) { return t.UpdateRow(kBTree.name, Key16(RowAt(302).age), Values(Row{15, "Moved", 1, 2})); }},
    {"delete range", [](Table& t) { return t.DeleteRange(kTime.name, 1000, 3000).second; }},
    {"create secondary index", [](Table& t) { return t.CreateIndex("idx_Age2", IndexTypeBTree, {2}); }},
    {"create composite index", [](Table& t) { return t.CreateIndex("idx_Code2", IndexTypeCompose, {3}); }},
    {"create primary index", [](Table& t) { return t.CreateIndex("idx_Pk2", IndexTypePrimary, {0}); }},
};

// Each operation, alone and inside a transaction after an earlier change of the group.
class EveryReadFailure : public StatementFaults, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(EveryReadFailure, LeavesNothingBehind) {
  const auto [op, txn] = GetParam();
  RunEveryFailure(kOps[op], txn);
}

INSTANTIATE_TEST_SUITE_P(Ops, EveryReadFailure,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kOps)), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = kOps[std::get<0>(info.param)].label;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name + (std::get<1>(info.param) ? "_InATransaction" : "");
                         });

// In a transaction near its page limit every operation crosses it: each fails with
// ErrTransactionTooLarge and leaves the group as it was, in memory and once committed.
TEST_F(StatementFaults, AnOperationPastTheTransactionLimitLeavesTheGroupAsItWas) {
  opts.maxTransactionPages = 4;
  for (const Op& op : kOps) {
    auto db = OpenImage();
    Table& t = *db->GetTable("Rows");
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(t.UpdateRow(kTime.name, Key64(RowAt(3).ts), Values(Row{RowAt(3).ts, "Three", 3, 3})));
    const std::string start = Dump(t);
    EXPECT_EQ(op.run(t), ErrTransactionTooLarge) << op.label;
    EXPECT_EQ(Dump(t), start) << op.label;
    EXPECT_EQ(Problems(*db), "") << op.label;
    ASSERT_FALSE(tx.Commit()) << op.label;
    ASSERT_FALSE(db->Close());
    db.reset();
    auto [db2, err2] = DB::Open(path, opts);
    ASSERT_FALSE(err2) << err2.Message();
    EXPECT_EQ(Dump(*db2->GetTable("Rows")), start) << op.label << ", reopened";
    EXPECT_EQ(Problems(*db2), "") << op.label << ", reopened";
    ASSERT_FALSE(db2->Close());
  }
}

// A batch or row refused by the last index (ErrKeyExists from the primary index) after
// every other index took it, splitting pages and moving entry pages: the table is as it
// was, and what the indexes' handlers remember of their pages does not mislead the
// operations that follow in the same process.
class LateRefusals : public TableDB {};

TEST_F(LateRefusals, ARefusedStatementMisleadsNoLaterOne) {
  const std::vector<IndexDef> order = {kTime, kCompose, kStr, kBTree, kPrimary};
  ASSERT_NE(MakeTable(order), nullptr);
  for (uint64_t i = 1; i <= 200; i++) Insert(RowAt(i));
  ASSERT_FALSE(db_->Commit());
  const std::string before = Dump(*T());
  // 3000 rows, the last one's timestamp taken: every index but the primary splits.
  auto [first, err] = T()->InsertRows(Batch(1000, 3000, 3999));
  EXPECT_EQ(err, ErrKeyExists) << err.Message();
  for (uint64_t i = 1; i <= 200; i++) ExpectFoundEverywhere(order, RowAt(i));
  EXPECT_EQ(Dump(*T()), before);
  EXPECT_EQ(Problems(*db_), "");
  auto [id, ierr] = T()->InsertRow(Values(RowAt(5)));
  EXPECT_EQ(ierr, ErrKeyExists) << ierr.Message();
  EXPECT_EQ(Dump(*T()), before);
  // An update onto a timestamp another row has: the time index moved the row first.
  Row moved = RowAt(10);
  moved.ts = RowAt(150).ts;
  moved.name = "Moved";
  EXPECT_EQ(T()->UpdateRow(kStr.name, NameKey(RowAt(10).name), Values(moved)), ErrKeyExists);
  EXPECT_EQ(Dump(*T()), before);
  for (uint64_t i = 1; i <= 200; i++) ExpectFoundEverywhere(order, RowAt(i));
  // The same rows without the duplicate, and lookups through every index.
  ASSERT_FALSE(T()->InsertRows(Batch(1000, 3000)).second);
  EXPECT_EQ(Problems(*db_), "");
  for (uint64_t i = 1000; i < 4000; i += 7) ExpectFoundEverywhere(order, RowAt(i));
  const std::string after = Dump(*T());
  Reopen();
  EXPECT_EQ(Dump(*T()), after);
}

// A primary index defined over rows whose timestamps repeat fails late in its build: no
// index, no page of it, and the indexes defined next are built over the same pages whole.
TEST_F(LateRefusals, APrimaryIndexOverRepeatedKeysLeavesNothing) {
  const std::vector<IndexDef> order = {kTime, kStr, kCompose};
  ASSERT_NE(MakeTable(order), nullptr);
  for (uint64_t i = 1; i <= 1200; i++) Insert(RowAt(i));
  Insert(Row{RowAt(1100).ts, "Twin", 1, 1});
  ASSERT_FALSE(db_->Commit());
  const std::string before = Dump(*T());
  EXPECT_EQ(T()->CreateIndex(kPrimary.name, kPrimary.kind, {kPrimary.field}), ErrKeyExists);
  EXPECT_EQ(Dump(*T()), before);
  EXPECT_EQ(Problems(*db_), "");
  EXPECT_EQ(T()->Indexes().size(), order.size());
  ASSERT_FALSE(T()->CreateIndex(kBTree.name, kBTree.kind, {kBTree.field}));
  ASSERT_FALSE(T()->CreateIndex("idx_Code2", IndexTypeCompose, {3}));
  EXPECT_EQ(Problems(*db_), "");
  for (uint64_t i = 1; i <= 1200; i += 11) ExpectFoundEverywhere({kTime, kStr, kCompose, kBTree}, RowAt(i));
  const std::string after = Dump(*T());
  Reopen();
  EXPECT_EQ(Dump(*T()), after);
  EXPECT_EQ(Problems(*db_), "");
}

}  // namespace
}  // namespace vorn::test
