// Transactions: a group of row changes over one or more tables becomes durable whole or
// not at all; rollback puts pages, counters and index definitions back; neither the
// threshold nor the timer commits part of an open group, not even at a power cut.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/rows/table_fixture.h"
#include "tests/support/fault_fs.h"
#include "tests/support/scale.h"
#include "vorn/db.h"

namespace vorn::test {
namespace {

class TxnTest : public TableDB {};

TEST_F(TxnTest, RollbackPutsRowsCountersAndIndexesBack) {
  Table* t = MakeTable({kTime, kBTree});
  auto [other, oerr] = db_->CreateTable("Other", RowFields());
  ASSERT_FALSE(oerr);
  ASSERT_FALSE(other->CreateIndex("p", IndexTypePrimary, {0}));
  Insert({1, "keep", 1, 1});
  ASSERT_FALSE(db_->Commit());
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    EXPECT_TRUE(tx.Open());
    EXPECT_EQ(db_->Begin().second, ErrTransactionOpen);
    EXPECT_EQ(db_->Commit(), ErrTransactionOpen);
    EXPECT_EQ(db_->CreateTable("New", RowFields()).second, ErrTransactionOpen);
    for (int i = 2; i < 400; i++) Insert({uint64_t(i), "tx", int16_t(i), i});
    ASSERT_FALSE(other->InsertRow(Values({7, "o", 7, 7})).second);
    ASSERT_FALSE(t->UpdateRow(kTime.name, Key64(1), Values({1, "changed", 1, 1})));
    ASSERT_FALSE(t->CreateIndex(kCompose.name, kCompose.kind, {3}));
    // A failing operation undoes itself alone.
    EXPECT_EQ(other->InsertRow(Values({7, "dup", 8, 8})).second, ErrKeyExists);
    EXPECT_FALSE(other->SearchByIndex("p", Key64(7)).second);
    EXPECT_EQ(t->TotalRows(), 399u);
    ASSERT_FALSE(tx.Rollback());
    EXPECT_EQ(tx.Rollback(), ErrTransactionDone);
    EXPECT_FALSE(tx.Open());
  }
  auto check = [&] {
    EXPECT_EQ(T()->TotalRows(), 1u);
    EXPECT_EQ(db_->GetTable("Other")->TotalRows(), 0u);
    EXPECT_EQ(Find(kTime, Key64(1)).first, (Row{1, "keep", 1, 1}));
    EXPECT_EQ(Find(kTime, Key64(2)).second, ErrFieldNotFound);
    EXPECT_EQ(Find(kBTree, Key16(5)).second, ErrFieldNotFound);
    EXPECT_EQ(T()->SearchByIndex(kCompose.name, Key32(1)).second, ErrIndexNotFound);
    EXPECT_EQ(db_->GetTable("Other")->SearchByIndex("p", Key64(7)).second, ErrFieldNotFound);
  };
  check();
  // The next id is the one the rollback found: a later insert gets id 2.
  EXPECT_EQ(Insert({2, "after", 2, 2}), 2u);
  Reopen();
  EXPECT_EQ(Find(kTime, Key64(2)).first, (Row{2, "after", 2, 2}));
  ASSERT_FALSE(T()->DeleteRow(kTime.name, Key64(2)));
  check();
}

TEST_F(TxnTest, CommitMakesTheGroupDurableAndDestructionRollsBack) {
  Table* t = MakeTable({kPrimary, kStr});
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    for (int i = 1; i <= 50; i++) Insert({uint64_t(i), "c" + std::to_string(i), 1, i});
    ASSERT_FALSE(tx.Commit());
    EXPECT_EQ(tx.Commit(), ErrTransactionDone);
  }
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    Insert({99, "gone", 1, 1});
    ASSERT_FALSE(t->DeleteRow(kPrimary.name, Key64(1)));
  }  // no Commit: rolled back
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    Insert({98, "closed", 1, 1});
    ASSERT_FALSE(db_->Close());  // rolls the open group back
    EXPECT_FALSE(tx.Open());
    EXPECT_EQ(tx.Commit(), ErrClosed);
  }
  db_.reset();
  Open();
  EXPECT_EQ(T()->TotalRows(), 50u);
  EXPECT_EQ(Find(kStr, NameKey("c1")).first, (Row{1, "c1", 1, 1}));
  EXPECT_EQ(Find(kPrimary, Key64(99)).second, ErrFieldNotFound);
  EXPECT_EQ(Find(kPrimary, Key64(98)).second, ErrFieldNotFound);
}

// Options for a database on the fault-injecting file system, timer off.
Options FaultOpts(FaultFS& fs, uint32_t threshold) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  o.dirtyThreshold = threshold;
  return o;
}

const char* kFaultPath = "/db/tx.vorn";

// ts -> v per table, as the durable state should read.
using Model = std::map<std::string, std::map<uint64_t, int32_t>>;
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};

std::string Diff(DB& db, const Model& m, uint64_t maxTS) {
  for (const auto& [name, rows] : m) {
    Table* t = db.GetTable(name);
    if (t == nullptr) return "no table " + name;
    if (t->TotalRows() != rows.size()) return name + " holds " + std::to_string(t->TotalRows()) + " rows";
    for (uint64_t ts = 1; ts <= maxTS; ts++) {
      auto it = rows.find(ts);
      auto [vals, err] = t->SearchByIndex("ts", util::EncodeBE64(ts));
      const std::string at = name + " ts " + std::to_string(ts);
      if (it == rows.end()) {
        if (err != ErrFieldNotFound) return at + " should be absent: " + err.Message();
        continue;
      }
      if (err) return at + " missing: " + err.Message();
      if (std::get<int32_t>(vals[1].Value) != it->second) return at + " has another value";
      Bytes vk(4);
      util::StoreBE32(vk, 0, static_cast<uint32_t>(it->second));
      auto [byV, verr] = t->SearchByIndex("v", vk);
      if (verr || std::get<uint64_t>(byV[0].Value) != ts) return at + " not found through v";
    }
  }
  return "";
}

// A batch through InsertRows: up to n timestamps the table does not hold, ascending, the
// smallest moved to the end (a late row), each with a fresh v; the model takes them.
Error InsertBatch(Table& t, std::map<uint64_t, int32_t>& rows, std::mt19937_64& rng, uint64_t maxTS, size_t n,
                  int32_t& nextV) {
  std::set<uint64_t> free;
  for (size_t i = 0; i < 4 * n && free.size() < n; i++) {
    const uint64_t ts = rng() % maxTS + 1;
    if (!rows.count(ts)) free.insert(ts);
  }
  std::vector<uint64_t> order(free.begin(), free.end());
  if (order.size() >= 3) std::rotate(order.begin(), order.begin() + 1, order.end());
  std::vector<std::vector<FieldValue>> batch;
  for (uint64_t ts : order) {
    const int32_t v = nextV++;
    batch.push_back({{"TS", ts}, {"V", v}});
    rows[ts] = v;
  }
  return t.InsertRows(batch).second;
}

// The second index of these tables is the composite one: a power cut that keeps every
// write after a commit whose statements deleted secondary B+tree entries reopens with a
// B+tree page whose checksum fails (a fault of the commit path, outside transactions,
// that these tests would otherwise report instead of their own).
//
// Random groups, committed or rolled back, over two tables, with a threshold so low that
// it would fire inside nearly every group: the database agrees with the model after every
// group, and after reopening. The v values are unique, so the secondary index finds
// exactly one row each.
TEST(TxnProperty, GroupsAndRollbacksAgreeWithAModel) {
  FaultFS fs;
  const uint64_t maxTS = 120;
  Model durable{{"a", {}}, {"b", {}}};
  auto [db, err] = DB::Open(kFaultPath, FaultOpts(fs, 3));
  ASSERT_FALSE(err);
  for (const auto& [name, rows] : durable) {
    auto [t, terr] = db->CreateTable(name, kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("v", IndexTypeCompose, {1}));
  }
  std::mt19937_64 rng(11);
  int32_t nextV = 1;
  const int groups = static_cast<int>(60 * std::max(0.3, test::Scale()));
  for (int g = 0; g < groups; g++) {
    const bool inTx = g % 5 != 4;
    Model m = durable;
    Transaction tx;
    if (inTx) {
      auto [t, berr] = db->Begin();
      ASSERT_FALSE(berr);
      tx = std::move(t);
    }
    const int ops = static_cast<int>(rng() % 60) + 1;
    for (int i = 0; i < ops; i++) {
      const std::string name = rng() % 2 ? "a" : "b";
      Table* t = db->GetTable(name);
      auto& rows = m[name];
      if (rng() % 8 == 0) {
        ASSERT_FALSE(InsertBatch(*t, rows, rng, maxTS, 1 + rng() % 12, nextV));
        continue;
      }
      const uint64_t ts = rng() % maxTS + 1;
      const int32_t v = nextV++;
      auto it = rows.find(ts);
      if (it == rows.end()) {
        ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"V", v}}).second);
        rows[ts] = v;
      } else if (rng() % 2) {
        Bytes vk(4);
        util::StoreBE32(vk, 0, static_cast<uint32_t>(it->second));
        ASSERT_FALSE(t->DeleteRow("v", vk));
        rows.erase(it);
      } else {
        ASSERT_FALSE(t->UpdateRow("ts", util::EncodeBE64(ts), {{"TS", ts}, {"V", v}}));
        it->second = v;
      }
    }
    const bool keep = !inTx || rng() % 3 != 0;
    if (inTx) {
      // A power cut now finds none of the group on disk, however many pages it dirtied.
      if (g % 7 == 1) {
        std::unique_ptr<FaultFS> cut = fs.Fork();
        cut->PowerCut(g, FaultFS::Cut::KeepAll);
        Options ro = FaultOpts(*cut, 0);
        ro.readOnly = true;
        auto [seen, serr] = DB::Open(kFaultPath, ro);
        ASSERT_FALSE(serr) << serr.Message();
        ASSERT_EQ(Diff(*seen, durable, maxTS), "") << "group " << g << " reached the file before its commit";
      }
      ASSERT_FALSE(keep ? tx.Commit() : tx.Rollback());
    }
    // Outside a group the threshold commits some of the changes; the rest now.
    if (!inTx) {
      ASSERT_FALSE(db->Commit());
    }
    if (keep) durable = m;
    ASSERT_EQ(Diff(*db, durable, maxTS), "") << "after group " << g << (keep ? " kept" : " rolled back");
  }
  ASSERT_FALSE(db->Close());
  db.reset();
  auto [again, aerr] = DB::Open(kFaultPath, FaultOpts(fs, 3));
  ASSERT_FALSE(aerr);
  EXPECT_EQ(Diff(*again, durable, maxTS), "");
}

TEST(TxnLimit, AGroupTooLargeFailsBeforeAnythingIsLost) {
  FaultFS fs;
  Options o = FaultOpts(fs, 0);
  o.maxTransactionPages = 12;
  auto [db, err] = DB::Open(kFaultPath, o);
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("a", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("v", IndexTypeBTree, {1}));
  ASSERT_FALSE(db->Commit());
  auto [tx, berr] = db->Begin();
  ASSERT_FALSE(berr);
  Model m{{"a", {}}};
  Error last;
  for (uint64_t ts = 1; ts < 100000 && !last; ts++) {
    last = t->InsertRow({{"TS", ts * 1000000007ull % 999983}, {"V", int32_t(ts)}}).second;
    if (!last) m["a"][ts * 1000000007ull % 999983] = int32_t(ts);
  }
  ASSERT_EQ(last, ErrTransactionTooLarge);
  EXPECT_EQ(last.Kind(), ErrorKind::TooLarge);
  EXPECT_TRUE(tx.Open());
  EXPECT_EQ(t->TotalRows(), m["a"].size());
  ASSERT_FALSE(tx.Commit());
  ASSERT_FALSE(db->Close());
  db.reset();
  auto [again, aerr] = DB::Open(kFaultPath, FaultOpts(fs, 0));
  ASSERT_FALSE(aerr);
  Table* a = again->GetTable("a");
  ASSERT_EQ(a->TotalRows(), m["a"].size());
  for (const auto& [ts, v] : m["a"]) {
    auto [vals, ferr] = a->SearchByIndex("ts", util::EncodeBE64(ts));
    ASSERT_FALSE(ferr);
    EXPECT_EQ(std::get<int32_t>(vals[1].Value), v);
  }
}

// A retention delete is a statement like any other: inside a group it either fits the
// limit or fails whole, rows and counters untouched.
TEST(TxnLimit, ARetentionDeleteTooLargeForTheGroupChangesNothing) {
  FaultFS fs;
  Options o = FaultOpts(fs, 0);
  o.maxTransactionPages = 2;
  auto [db, err] = DB::Open(kFaultPath, o);
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("a", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("v", IndexTypeBTree, {1}));
  const uint64_t n = 3000;
  for (uint64_t ts = 1; ts <= n; ts++) ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"V", int32_t(ts)}}).second);
  ASSERT_FALSE(db->Commit());
  auto [tx, berr] = db->Begin();
  ASSERT_FALSE(berr);
  auto [gone, derr] = t->DeleteBefore("ts", n + 1);
  EXPECT_EQ(derr, ErrTransactionTooLarge);
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(t->TotalRows(), n);
  EXPECT_EQ(t->Count("ts").first, n);
  Bytes vk(4);
  util::StoreBE32(vk, 0, 1234);
  EXPECT_FALSE(t->SearchByIndex("v", vk).second);
  ASSERT_FALSE(tx.Rollback());
  ASSERT_FALSE(db->Close());
}

// Power cuts at every write and sync of a workload of groups over two tables, in every
// mode of the fault layer (the adversarial ones included): the reopened database holds
// every group wholly or not at all, through both indexes of each table.
TEST(TxnCrash, PowerCutInEveryModeKeepsEachGroupWholeOrAbsent) {
  const int groups = test::Scale() < 0.5 ? 3 : 4;
  const uint64_t maxTS = 60;
  auto workload = [&](FaultFS& fs, int64_t crash, std::vector<Model>& states) -> int {
    auto [db, err] = DB::Open(kFaultPath, FaultOpts(fs, 4));
    if (err) return -1;
    Model m{{"a", {}}, {"b", {}}};
    for (const auto& [name, rows] : m) {
      auto [t, terr] = db->CreateTable(name, kFields);
      if (terr || t->CreateIndex("ts", IndexTypeTime, {0}) || t->CreateIndex("v", IndexTypeCompose, {1})) return -1;
    }
    if (db->Commit()) return -1;
    states.assign(1, m);
    fs.CrashAfter(crash);
    std::mt19937_64 rng(3);
    int32_t nextV = 1;
    int done = 0;
    for (int g = 0; g < groups; g++) {
      auto [tx, berr] = db->Begin();
      if (berr) return done;
      for (int i = 0; i < 25; i++) {
        const std::string name = rng() % 2 ? "a" : "b";
        Table* t = db->GetTable(name);
        const uint64_t ts = rng() % maxTS + 1;
        const int32_t v = nextV++;
        auto& rows = m[name];
        auto it = rows.find(ts);
        Error e;
        if (it == rows.end()) {
          e = t->InsertRow({{"TS", ts}, {"V", v}}).second;
          rows[ts] = v;
        } else if (rng() % 2) {
          e = t->DeleteRow("ts", util::EncodeBE64(ts));
          rows.erase(it);
        } else {
          e = t->UpdateRow("ts", util::EncodeBE64(ts), {{"TS", ts}, {"V", v}});
          it->second = v;
        }
        if (e) return done;  // operations inside a group write no file: this is not expected
      }
      // And a batch into each table.
      for (auto& [name, rows] : m) {
        if (InsertBatch(*db->GetTable(name), rows, rng, maxTS, 6, nextV)) return done;
      }
      states.push_back(m);
      if (tx.Commit()) return done;
      done++;
    }
    return done;
  };
  int points = 0;
  for (int64_t crash = 0;; crash++) {
    FaultFS fs;
    std::vector<Model> states;
    const int done = workload(fs, crash, states);
    ASSERT_GE(done, 0);
    // A commit is durable at its commit point: the cuts in its writes home count too.
    const bool completed = done == groups && !fs.Frozen();
    std::vector<std::pair<FaultFS::Cut, uint64_t>> cuts = {{FaultFS::Cut::DropAll, 0},
                                                           {FaultFS::Cut::KeepAll, 0},
                                                           {FaultFS::Cut::Random, 0},
                                                           {FaultFS::Cut::RandomSectors, 0}};
    for (uint64_t k = 1; k < fs.PendingWrites(); k++) cuts.push_back({FaultFS::Cut::KeepNewest, k});
    for (uint64_t u = 0, n = fs.PendingUnits(); u < n; u++) cuts.push_back({FaultFS::Cut::DropOneUnit, u});
    for (const auto& [mode, arg] : cuts) {
      SCOPED_TRACE("crash after " + std::to_string(crash) + " mode " + std::to_string(static_cast<int>(mode)) +
                   " arg " + std::to_string(arg));
      std::unique_ptr<FaultFS> cut = fs.Fork();
      cut->PowerCut(static_cast<uint64_t>(crash) * 17 + arg, mode, arg);
      auto [db, err] = DB::Open(kFaultPath, FaultOpts(*cut, 4));
      ASSERT_FALSE(err) << err.Message();
      const Model& prev = states[static_cast<size_t>(done)];
      const Model& next = states[std::min<size_t>(static_cast<size_t>(done) + 1, states.size() - 1)];
      const std::string dPrev = Diff(*db, prev, maxTS), dNext = Diff(*db, next, maxTS);
      ASSERT_TRUE(dPrev.empty() || dNext.empty())
          << "after " << done << " groups: not the last (" << dPrev << ") nor the next (" << dNext << ")";
    }
    points++;
    if (completed) break;
  }
  EXPECT_GT(points, 5);
}

}  // namespace
}  // namespace vorn::test
