// Retention: Table::DeleteRange / DeleteBefore remove a time range of rows from every index
// as one statement, release the time index's data pages whole, keep the counters right,
// and survive a power cut at any point of the commit that follows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "index/data_page.h"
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

// A page released whole is counted slot by slot in place: a slot running past the page's
// data end is reported as damage of that page, and the statement leaves the table as it was.
TEST_F(Retention, ADamagedSlotOfAPageReleasedWholeIsCorrupt) {
  MakeTable({kTime});
  for (uint64_t ts = 10; ts <= 20000; ts += 10) Insert(MakeRow(ts));
  const page::HandleDb& h = TableImpl::Of(*T()).state.handle;
  const core::IndexMeta* meta = TableImpl::Of(*T()).router.FindIndex(kTime.name);
  ASSERT_NE(meta, nullptr);
  page::PageBuf chain{};
  ASSERT_FALSE(h.ReadPage(meta->EntryPage, chain));
  const page::ConstIndexHead head{std::span<const uint8_t>(chain)};
  ASSERT_GT(head.Count(), 3u);
  // The second entry's page lies wholly inside the range deleted below.
  const uint32_t dataPage = util::LoadBE32(chain, 32 + 2 * head.EntryLen() - 4);
  page::PageBuf buf{};
  ASSERT_FALSE(h.ReadPage(dataPage, buf));
  util::StoreLE32(buf, 40, 0x7FFFFF00);  // the first slot's length word
  ASSERT_FALSE(h.SavePage(dataPage, buf));
  auto [gone, err] = T()->DeleteBefore(kTime.name, 15000);
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_NE(err.Message().find("page " + std::to_string(dataPage)), std::string::npos) << err.Message();
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(T()->TotalRows(), 2000u);
}

// A live row too short to carry its timestamp is damage, whether its page goes whole or
// is rewritten without the range's rows: the statement says so and leaves the table as it
// was, as a scan of the page does.
TEST_F(Retention, ARowShorterThanItsTimestampIsCorrupt) {
  struct Case {
    const char* what;
    uint32_t entry;  // the chain entry whose data page is damaged
    uint64_t from, to;
  } cases[] = {{"page rewritten", 0, 20, 30}, {"page released whole", 1, 0, 15000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (T() != nullptr) {  // a fresh file for each case
      ASSERT_FALSE(db_->Close());
      db_.reset();
      std::filesystem::remove(path_);
      Open();
    }
    MakeTable({kTime});
    for (uint64_t ts = 10; ts <= 20000; ts += 10) Insert(MakeRow(ts));
    const page::HandleDb& h = TableImpl::Of(*T()).state.handle;
    const core::IndexMeta* meta = TableImpl::Of(*T()).router.FindIndex(kTime.name);
    ASSERT_NE(meta, nullptr);
    page::PageBuf chain{};
    ASSERT_FALSE(h.ReadPage(meta->EntryPage, chain));
    const page::ConstIndexHead head{std::span<const uint8_t>(chain)};
    ASSERT_GT(head.Count(), 3u);
    const uint32_t dataPage = util::LoadBE32(chain, 32 + (c.entry + 1) * head.EntryLen() - 4);
    // The first slot split in two, the slots still tiling the page: a live row of its id
    // alone, then a deleted slot of the rest.
    page::PageBuf buf{};
    ASSERT_FALSE(h.ReadPage(dataPage, buf));
    const uint32_t len = util::LoadLE32(buf, 40);
    ASSERT_GT(len, 12u);
    util::StoreLE32(buf, 40, 8);
    util::StoreLE32(buf, 40 + 4 + 8, datapage::DeletedFlag | (len - 12));
    util::StoreLE32(buf, 20, util::LoadLE32(buf, 20) + 1);  // the slot count
    ASSERT_FALSE(h.SavePage(dataPage, buf));
    auto [gone, err] = T()->DeleteRange(kTime.name, c.from, c.to);
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    EXPECT_NE(err.Message().find("page " + std::to_string(dataPage)), std::string::npos) << err.Message();
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(T()->TotalRows(), 2000u);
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

// Power cuts at every write and sync of the commits around retention deletes, in every
// adversarial mode. The released pages become leaves of the free list, which are not
// written when freed and keep their old bytes: the cut that tests this falls in the commit
// that hands them out again after the commit that freed them. Two scenarios:
//   - one commit: pages released, then new rows on them;
//   - pages released in commit k; in commit k+1 new rows take them and a second delete
//     frees more; commit k+2 takes those.
// After each cut the file opens at a committed state (every row of it there), the whole
// file checks clean (no page both free and in use, every page accounted for once), and it
// takes rows again without a page used twice.
TEST(RetentionCrash, PowerCutDuringTheCommitsAroundADelete) {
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
    for (uint64_t ts = 1; ts <= 2800; ts++) {
      auto [vals, err] = t->SearchByIndex("ts", Key64(ts));
      if (err != (m.count(ts) == 0 ? ErrFieldNotFound : Error())) return "ts " + std::to_string(ts);
    }
    index::TimeChainReport r = CheckTime(*t, "ts");
    if (r.err) return r.err.Message();
    if (r.rows != m.size()) return "chain rows " + std::to_string(r.rows);
    auto [rep, cerr] = db.Check();
    if (cerr) return cerr.Message();
    if (!rep.ok()) return "check: page " + std::to_string(rep.problems[0].page) + ": " + rep.problems[0].what;
    return "";
  };
  auto insert = [](Table& t, State& m, uint64_t from, uint64_t to) {
    for (uint64_t ts = from; ts <= to; ts++) {
      if (t.InsertRow({{"TS", ts}, {"V", static_cast<int32_t>(ts)}}).second) return false;
      m[ts] = static_cast<int32_t>(ts);
    }
    return true;
  };
  auto drop = [](Table& t, State& m, uint64_t before) {
    if (t.DeleteBefore("ts", before).second) return false;
    m.erase(m.begin(), m.lower_bound(before));
    return true;
  };
  for (int scenario = 0; scenario < 2; scenario++) {
    SCOPED_TRACE(scenario == 0 ? "freed and reused in one commit" : "freed in commit k, reused in k+1");
    // The commits the cut may fall in, each from the state the one before left.
    std::vector<std::function<bool(DB&, State&)>> commits;
    if (scenario == 0) {
      commits.push_back([&](DB& db, State& m) {
        Table* t = db.GetTable("r");
        return drop(*t, m, 1000) && insert(*t, m, 1501, 1900) && !db.Commit();
      });
    } else {
      commits.push_back([&](DB& db, State& m) {
        Table* t = db.GetTable("r");
        return insert(*t, m, 1501, 1900) && drop(*t, m, 1200) && !db.Commit();
      });
      commits.push_back([&](DB& db, State& m) { return insert(*db.GetTable("r"), m, 1901, 2300) && !db.Commit(); });
    }
    for (int64_t crash = 0;; crash++) {
      SCOPED_TRACE("crash after " + std::to_string(crash));
      FaultFS fs;
      std::vector<State> states;
      size_t done = 0;
      {
        auto [db, err] = DB::Open(path, opts(fs));
        ASSERT_FALSE(err);
        auto [t, terr] = db->CreateTable("r", fields);
        ASSERT_FALSE(terr);
        ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
        if (scenario == 0) {
          ASSERT_FALSE(t->CreateIndex("v", IndexTypeBTree, {1}));
        }
        State m;
        ASSERT_TRUE(insert(*t, m, 1, 1500));
        ASSERT_FALSE(db->Commit());
        if (scenario == 1) {
          ASSERT_TRUE(drop(*t, m, 1000));
          ASSERT_FALSE(db->Commit());
        }
        states.push_back(m);
        fs.CrashAfter(crash);
        for (auto& commit : commits) {
          const bool ok = commit(*db, m);
          states.push_back(m);
          if (!ok) break;
          done++;
        }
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
        const State& before = states[done];
        const State& after = states[std::min(done + 1, states.size() - 1)];
        const std::string dBefore = check(*db, before), dAfter = check(*db, after);
        ASSERT_TRUE(dBefore.empty() || dAfter.empty()) << "after " << done << " commits: " << dBefore << " / " << dAfter;
        State m = dBefore.empty() ? before : after;
        // More rows, a commit and a reopen: a page both free and in use would lose rows here.
        ASSERT_TRUE(insert(*db->GetTable("r"), m, 2301, 2800));
        ASSERT_FALSE(db->Commit());
        db.reset();
        auto [again, aerr] = DB::Open(path, opts(*f));
        ASSERT_FALSE(aerr) << aerr.Message();
        ASSERT_EQ(check(*again, m), "");
      }
      // Until the cut falls past every operation: a commit is done (durable) at its commit
      // point, and the cuts in its writes home and in the close after it count as much.
      if (done == commits.size() && !fs.Frozen()) {
        EXPECT_GT(crash, 5);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::test
