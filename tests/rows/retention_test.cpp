// Retention: Table::DeleteRange / DeleteBefore remove a time range of rows from every index
// as one statement, release the time index's data pages whole, keep the counters right,
// and survive a power cut at any point of the commit that follows.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index/time_handler.h"
#include "tests/rows/table_fixture.h"
#include "tests/support/fault_fs.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

// The table's time index of that name, checked whole.
index::TimeChainReport CheckTime(Table& t, std::string_view name = kTime.name) {
  core::Router& r = TableImpl::Of(t).router;
  const core::IndexMeta* meta = r.FindIndex(name);
  if (meta == nullptr) return {};
  return index::CheckTimeChain(r.Handle(), meta->EntryPage);
}

Row MakeRow(uint64_t ts) {
  return {ts, "n" + std::to_string(ts), static_cast<int16_t>(ts % 30000), static_cast<int32_t>(ts * 3)};
}

class Retention : public TableDB {
 protected:
  // Rows with timestamps 10, 20, ... n*10 arriving mostly in order, one in eight late.
  std::map<uint64_t, Row> Fill(uint64_t n) {
    std::map<uint64_t, Row> model;
    std::mt19937_64 rng(4);
    std::vector<uint64_t> order;
    for (uint64_t i = 1; i <= n; i++) order.push_back(i * 10);
    for (size_t i = 0; i + 1 < order.size(); i++)
      if (rng() % 8 == 0) std::swap(order[i], order[std::min(order.size() - 1, i + 1 + rng() % 300)]);
    for (uint64_t ts : order) {
      Insert(MakeRow(ts));
      model[ts] = MakeRow(ts);
    }
    return model;
  }
  void ExpectTable(const std::vector<IndexDef>& defs, const std::map<uint64_t, Row>& model, uint64_t upTo) {
    EXPECT_EQ(T()->TotalRows(), model.size());
    for (uint64_t ts = 10; ts <= upTo; ts += 10) {
      auto it = model.find(ts);
      if (it != model.end()) {
        ExpectFoundEverywhere(defs, it->second);
      } else {
        ExpectGoneEverywhere(defs, MakeRow(ts));
      }
      if (HasFailure()) return;
    }
    index::TimeChainReport r = CheckTime(*T());
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.rows, model.size());
    EXPECT_EQ(r.emptyDataPages, 0u);
  }
};

TEST_F(Retention, DeletesTheRangeFromEveryIndex) {
  // Unique names, ages and codes, so that every index tells each row apart.
  const std::vector<IndexDef> sets[] = {{kTime}, {kTime, kStr, kBTree, kCompose}, {kStr, kTime, kPrimary}};
  for (const auto& defs : sets) {
    SCOPED_TRACE(defs.size());
    if (T() != nullptr) {  // a fresh file for each set of indexes
      ASSERT_FALSE(db_->Close());
      db_.reset();
      std::filesystem::remove(path_);
      Open();
    }
    MakeTable(defs);
    const uint64_t n = 2000;
    std::map<uint64_t, Row> model = Fill(n);
    const uint64_t pagesBefore = CheckTime(*T()).dataPages;
    // The oldest quarter, then a range in the middle, then an empty and a late range.
    struct Step {
      uint64_t from, to;
    } steps[] = {{0, 5005}, {9000, 12340}, {12340, 12340}, {30000, 40000}, {19990, 20000}};
    for (const Step& s : steps) {
      uint64_t want = 0;
      for (auto it = model.lower_bound(s.from); it != model.end() && it->first < s.to;) {
        it = model.erase(it);
        want++;
      }
      auto [gone, err] = s.from == 0 ? T()->DeleteBefore(kTime.name, s.to) : T()->DeleteRange(kTime.name, s.from, s.to);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(gone, want) << s.from << ".." << s.to;
    }
    ExpectTable(defs, model, n * 10);
    // Whole pages went back: the time index holds about the pages its rows need.
    EXPECT_LE(CheckTime(*T()).dataPages, pagesBefore * model.size() / n + 3);
    Reopen();
    ExpectTable(defs, model, n * 10);
    // New rows reuse the space and the table goes on as before.
    for (uint64_t ts = n * 10 + 10; ts <= n * 10 + 3000; ts += 10) {
      Insert(MakeRow(ts));
      model[ts] = MakeRow(ts);
    }
    ExpectTable(defs, model, n * 10 + 3000);
  }
}

TEST_F(Retention, RefusesBadArguments) {
  MakeTable({kTime, kStr});
  for (uint64_t ts = 10; ts <= 100; ts += 10) Insert(MakeRow(ts));
  struct Case {
    const char* index;
    uint64_t from, to;
    Error want;
  } cases[] = {{"nope", 0, 50, ErrIndexNotFound},
               {kStr.name, 0, 50, ErrScanKind},
               {kTime.name, 60, 50, ErrBoundsOrder}};
  for (const Case& c : cases) {
    auto [gone, err] = T()->DeleteRange(c.index, c.from, c.to);
    EXPECT_EQ(err, c.want) << c.index;
    EXPECT_EQ(gone, 0u);
  }
  Table* t = T();
  EXPECT_EQ(t->TotalRows(), 10u);
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(t->DeleteBefore(kTime.name, 50).second, ErrClosed);
}

// A commit of a retention delete (pages released, then new rows on them) cut by a power
// failure at every write and sync, in every adversarial mode: the file opens at the state
// before or after the commit, its time index is whole, and it takes rows again without a
// page used twice.
TEST(RetentionCrash, PowerCutDuringTheCommitOfADelete) {
  const std::string path = "/db/ret.vorn";
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};
  auto opts = [](FaultFS& fs) {
    Options o;
    o.fs = &fs;
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    return o;
  };
  using State = std::map<uint64_t, int32_t>;
  auto check = [&](DB& db, const State& m) -> std::string {
    Table* t = db.GetTable("r");
    if (t == nullptr) return "no table";
    if (t->TotalRows() != m.size()) return "row count " + std::to_string(t->TotalRows());
    for (uint64_t ts = 1; ts <= 2400; ts++) {
      auto [vals, err] = t->SearchByIndex("ts", Key64(ts));
      if (err != (m.count(ts) == 0 ? ErrFieldNotFound : Error())) return "ts " + std::to_string(ts);
    }
    index::TimeChainReport r = CheckTime(*t, "ts");
    if (r.err) return r.err.Message();
    return r.rows == m.size() ? "" : "chain rows " + std::to_string(r.rows);
  };
  State before, after;
  auto phase1 = [&](DB& db) {
    auto [t, err] = db.CreateTable("r", fields);
    ASSERT_FALSE(err);
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("v", IndexTypeBTree, {1}));
    for (uint64_t ts = 1; ts <= 1500; ts++) {
      ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"V", static_cast<int32_t>(ts)}}).second);
      before[ts] = static_cast<int32_t>(ts);
    }
    ASSERT_FALSE(db.Commit());
  };
  auto phase2 = [&](DB& db) -> bool {
    Table* t = db.GetTable("r");
    after = before;
    if (t->DeleteBefore("ts", 1000).second) return false;
    for (uint64_t ts = 1; ts < 1000; ts++) after.erase(ts);
    for (uint64_t ts = 1501; ts <= 1900; ts++) {
      if (t->InsertRow({{"TS", ts}, {"V", static_cast<int32_t>(ts)}}).second) return false;
      after[ts] = static_cast<int32_t>(ts);
    }
    return !db.Commit();
  };
  for (int64_t crash = 0;; crash++) {
    SCOPED_TRACE("crash after " + std::to_string(crash));
    FaultFS fs;
    bool completed = false;
    {
      auto [db, err] = DB::Open(path, opts(fs));
      ASSERT_FALSE(err);
      phase1(*db);
      if (::testing::Test::HasFatalFailure()) return;
      fs.CrashAfter(crash);
      completed = phase2(*db);
      db.reset();
    }
    struct Cut {
      FaultFS::Cut mode;
      uint64_t arg;
    };
    std::vector<Cut> cuts = {{FaultFS::Cut::DropAll, 0}, {FaultFS::Cut::KeepAll, 0}, {FaultFS::Cut::RandomSectors, 0}};
    for (uint64_t k = 1; k < fs.PendingWrites(); k++) cuts.push_back({FaultFS::Cut::KeepNewest, k});
    const uint64_t units = fs.PendingUnits();
    for (uint64_t u = 0; u < units; u += std::max<uint64_t>(1, units / 8)) cuts.push_back({FaultFS::Cut::DropOneUnit, u});
    for (size_t ci = 0; ci < cuts.size(); ci++) {
      SCOPED_TRACE("cut " + std::to_string(ci));
      std::unique_ptr<FaultFS> f = fs.Fork();
      f->PowerCut(static_cast<uint64_t>(crash) * 17 + ci, cuts[ci].mode, cuts[ci].arg);
      auto [db, err] = DB::Open(path, opts(*f));
      ASSERT_FALSE(err) << err.Message();
      const std::string dBefore = check(*db, before), dAfter = check(*db, after);
      ASSERT_TRUE(dBefore.empty() || dAfter.empty()) << dBefore << " / " << dAfter;
      State m = dBefore.empty() ? before : after;
      // More rows, a commit and a reopen: a page both free and in use would lose rows here.
      Table* t = db->GetTable("r");
      for (uint64_t ts = 1901; ts <= 2400; ts++) {
        ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"V", static_cast<int32_t>(ts)}}).second);
        m[ts] = static_cast<int32_t>(ts);
      }
      ASSERT_FALSE(db->Commit());
      db.reset();
      auto [again, aerr] = DB::Open(path, opts(*f));
      ASSERT_FALSE(aerr) << aerr.Message();
      ASSERT_EQ(check(*again, m), "");
    }
    if (completed) {
      EXPECT_GT(crash, 5);
      break;
    }
  }
}

}  // namespace
}  // namespace vorn::test
