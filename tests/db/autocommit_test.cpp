// The automatic commit: a burst of writes is committed once, a delay after its last
// write; and commits on the timer's thread race safely with writers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "db/db_impl.h"
#include "vorn/db.h"
#include "common/byte_order.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/db/auto.vorn";
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};

// maxDelay 0: the default bound.
Options Opts(test::FaultFS& fs, std::chrono::nanoseconds delay, std::chrono::nanoseconds maxDelay = 0ns) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = delay;
  if (maxDelay.count() > 0) o.maxCommitDelay = maxDelay;
  return o;
}

// A database on fs with table T under a time index, committed; with the committed
// transaction count after that commit.
struct Opened {
  std::unique_ptr<DB> db;
  Table* t = nullptr;
  uint64_t base = 0;
};
Opened OpenWithTable(const Options& o) {
  Opened r;
  auto [db, err] = DB::Open(kPath, o);
  EXPECT_FALSE(err);
  if (err) return r;
  auto [t, terr] = db->CreateTable("T", kFields);
  EXPECT_FALSE(terr);
  EXPECT_FALSE(t->CreateIndex("idx", IndexTypeTime, {0}));
  EXPECT_FALSE(db->Commit());
  r.base = internal::DBImpl::Of(*db).Header().NextTxnID;
  r.db = std::move(db);
  r.t = t;
  return r;
}

// Waits (generously) until the committed transaction count reaches want.
bool WaitForTxn(DB& db, uint64_t want) {
  for (int i = 0; i < 400; i++) {
    if (internal::DBImpl::Of(db).Header().NextTxnID >= want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AutoCommitTimer, BurstIsCommittedOnceAfterTheLastWrite) {
  test::FaultFS fs;
  auto [db, t, base] = OpenWithTable(Opts(fs, 500ms));
  ASSERT_NE(t, nullptr);

  // Writes 50 ms apart keep postponing the commit past the burst.
  for (uint64_t i = 1; i <= 5; i++) {
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", i}}).second);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(internal::DBImpl::Of(*db).Header().NextTxnID, base) << "committed during the burst, after write " << i;
  }
  ASSERT_TRUE(WaitForTxn(*db, base + 1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().NextTxnID, base + 1) << "the burst was committed more than once";
  // The rows are durable without Close: a power cut now keeps them.
  fs.PowerCut(1, test::FaultFS::Cut::DropAll);
  auto [again, err2] = DB::Open(kPath, Opts(fs, 0ns));
  ASSERT_FALSE(err2);
  EXPECT_EQ(again->GetTable("T")->TotalRows(), 5u);
}

// Writes closer together than the delay never leave it quiet, yet they are committed:
// at the latest maxCommitDelay after the first uncommitted write. The writes go on well
// past that bound (generously, for a loaded machine); a commit must be seen while they
// still come, before any quiet moment lets the plain delay run out.
TEST(AutoCommitTimer, SteadyTrafficIsCommittedWithinTheMaximumDelay) {
  test::FaultFS fs;
  auto [db, t, base] = OpenWithTable(Opts(fs, 600ms, 1s));
  ASSERT_NE(t, nullptr);

  bool committedDuringTraffic = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (uint64_t i = 1; std::chrono::steady_clock::now() < until; i++) {
    if (internal::DBImpl::Of(*db).Header().NextTxnID > base) {
      committedDuringTraffic = true;
      break;
    }
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", i}}).second);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(committedDuringTraffic) << "5 s of writes 100 ms apart and not one automatic commit";
}

TEST(AutoCommitTimer, NoCommitAfterClose) {
  test::FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs, 20ms));
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("T", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(t->CreateIndex("idx", IndexTypeTime, {0}));
  ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{1}}}).second);
  ASSERT_FALSE(db->Close());
  const int64_t writes = fs.writes;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fs.writes, writes);
}

// With maxCommitDelay no longer than autoCommitDelay (the defaults), writes after the first
// leave the armed deadline alone. Every commit must still let the next write arm the timer
// again: steady traffic is committed again and again, and a deadline that passed while a
// transaction held the commit back is taken up again once the transaction ends.
TEST(AutoCommitTimer, AtTheMaximumDelayEveryCommitLetsTheNextWriteArmTheTimer) {
  test::FaultFS fs;
  auto [db, t, base] = OpenWithTable(Opts(fs, 200ms, 200ms));
  ASSERT_NE(t, nullptr);

  uint64_t ts = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (internal::DBImpl::Of(*db).Header().NextTxnID < base + 3 && std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ++ts}}).second);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(internal::DBImpl::Of(*db).Header().NextTxnID, base + 3) << "10 s of writes 20 ms apart, under 3 commits";

  // A row waits for the timer; a transaction is open when it fires, and is rolled back.
  ASSERT_FALSE(db->Commit());
  const uint64_t before = internal::DBImpl::Of(*db).Header().NextTxnID;
  ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ++ts}}).second);
  {
    auto [txn, berr] = db->Begin();
    ASSERT_FALSE(berr);
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ts + 1000}}).second);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(internal::DBImpl::Of(*db).Header().NextTxnID, before) << "committed inside the transaction";
    ASSERT_FALSE(txn.Rollback());
  }
  ASSERT_TRUE(WaitForTxn(*db, before + 1)) << "the row before the transaction was never committed";
  fs.PowerCut(1, test::FaultFS::Cut::DropAll);
  auto [again, err2] = DB::Open(kPath, Opts(fs, 0ns));
  ASSERT_FALSE(err2);
  EXPECT_EQ(again->GetTable("T")->TotalRows(), ts);
}

// Defining a table or an index is a write like a row's: it must arm the automatic commit,
// or a program that only reads afterwards loses the definition (and an index's backfill)
// to a crash. The delay is long so that the armed timer is still pending when looked at.
TEST(AutoCommitTimer, DefiningATableOrAnIndexArmsTheTimer) {
  struct Case {
    const char* what;
    std::function<Error(DB&)> define;
  };
  const std::vector<Case> cases = {
      {"CreateTable", [](DB& db) { return db.CreateTable("U", kFields).second; }},
      {"CreateIndex", [](DB& db) { return db.GetTable("T")->CreateIndex("v", IndexTypeBTree, {1}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FaultFS fs;
    {
      auto [db, t, base] = OpenWithTable(Opts(fs, 0ns));
      ASSERT_NE(t, nullptr);
      ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{1}}, {"V", int32_t{2}}}).second);
      ASSERT_FALSE(db->Close());
    }
    auto [db, err] = DB::Open(kPath, Opts(fs, 60s, 60s));
    ASSERT_FALSE(err);
    ASSERT_FALSE(internal::DBImpl::Of(*db).timer->Pending());
    ASSERT_FALSE(c.define(*db));
    EXPECT_TRUE(internal::DBImpl::Of(*db).timer->Pending()) << "the definition waits for Close to become durable";
  }
}

// The deadline a write sets, for delays at the edges of what Options can hold: a delay
// of centuries (up to the largest nanosecond count) puts the commit far off, never into
// the past by a sum that wraps round (which committed every write at once).
TEST(AutoCommitTimer, HugeDelaysPutTheDeadlineFarOffNeverInThePast) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kMax = std::chrono::nanoseconds::max();
  struct Case {
    const char* what;
    std::chrono::nanoseconds delay, maxDelay;
    // The deadline the write must get, from now and from the first write a second ago;
    // nullopt: past every other case's (the clock's far end).
    std::optional<std::chrono::nanoseconds> fromNow, fromFirst;
  };
  const Case cases[] = {
      {"a bound of centuries", 1h, kMax, 1h, std::nullopt},
      {"a delay of centuries, no bound", kMax, 0ns, std::nullopt, std::nullopt},
      {"a delay of centuries, a bound of an hour", kMax, 1h, std::nullopt, 1h},
      {"both of centuries", kMax, kMax, std::nullopt, std::nullopt},
      {"a nanosecond each", 1ns, 1ns, std::nullopt, 1ns},
      {"a nanosecond, bound off", 1ns, -5ns, 1ns, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    internal::DBImpl d;
    d.opts.autoCommitDelay = c.delay;
    d.opts.maxCommitDelay = c.maxDelay;
    const Clock::time_point now = Clock::now();
    d.firstUncommitted = now - 1s;
    const Clock::time_point deadline = d.commitDeadline(now);
    if (c.fromFirst) {
      EXPECT_EQ(deadline, *d.firstUncommitted + *c.fromFirst);
    } else if (c.fromNow) {
      EXPECT_EQ(deadline, now + *c.fromNow);
    } else {
      EXPECT_TRUE(deadline > now + 100 * 365 * 24h) << "a delay of centuries ends before a century from now";
    }
  }
}

// Timer commits (every millisecond of quiet) and threshold commits race with two writers
// on two tables; every row must be there after reopening. Run under ThreadSanitizer too.
TEST(AutoCommitConcurrency, TimerCommitsRaceWithWritersAndLoseNothing) {
  test::FaultFS fs;
  const uint64_t perWriter = 1500;
  {
    Options o = Opts(fs, 1ms);
    o.dirtyThreshold = 8;
    auto [db, err] = DB::Open(kPath, o);
    ASSERT_FALSE(err);
    Table* tables[2];
    for (int w = 0; w < 2; w++) {
      auto [t, terr] = db->CreateTable(w ? "B" : "A", kFields);
      ASSERT_FALSE(terr);
      ASSERT_FALSE(t->CreateIndex("idx", w ? IndexTypePrimary : IndexTypeTime, {0}));
      tables[w] = t;
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
      writers.emplace_back([&, w] {
        for (uint64_t i = 1; i <= perWriter; i++) {
          auto [id, e] = tables[w]->InsertRow(std::vector<FieldValue>{{"TS", i}, {"V", int32_t(w)}});
          if (e) ADD_FAILURE() << e.Message();
          if (i % 100 == 0) std::this_thread::sleep_for(2ms);  // let the timer fire
        }
      });
    }
    for (auto& th : writers) th.join();
    EXPECT_GT(internal::DBImpl::Of(*db).Header().NextTxnID, 2u);
  }
  auto [db, err] = DB::Open(kPath, Opts(fs, 0ns));
  ASSERT_FALSE(err);
  for (const char* name : {"A", "B"}) {
    Table* t = db->GetTable(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TotalRows(), perWriter);
  }
  Table* a = db->GetTable("A");
  for (uint64_t i = 1; i <= perWriter; i += 97) {
    EXPECT_FALSE(a->SearchByIndex("idx", util::EncodeBE64(i)).second) << i;
  }
}

}  // namespace
}  // namespace vorn::core
