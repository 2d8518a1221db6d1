// Power cuts at every write and sync of a randomized workload of page changes and
// commits: reopening must yield exactly a committed state, an intact free list and no
// pending log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "tests/storage/store_model.h"
#include "tests/support/scale.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using namespace storetest;  // NOLINT

double scale() { return std::max(0.05, test::Scale()); }

struct History {
  std::vector<Model> states;  // states[k] = after k commits of the workload
  int done = 0;               // commits that returned success
  bool closed = false;        // Close returned success after the last commit
};

// Changes per commit: a run of small commits (a few pages each, back to back), one big
// commit (dozens of dirty pages), and small ones after it, so that every kind
// of commit follows every other.
std::vector<int> Schedule(int changes) {
  const int small = std::max(2, changes / 3);
  return {small, small + 1, small, changes, 6 * changes, small, small + 2};
}

// Creates the file, then runs one round of changes and a commit per entry of `changes`
// and closes the store, with a crash armed after `crashAfter` writes and syncs (-1 =
// none).
History RunWorkload(FaultFS& fs, uint64_t seed, const std::vector<int>& changes, int64_t crashAfter) {
  History r;
  r.states.push_back(Model{});
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    EXPECT_FALSE(err);
    EXPECT_FALSE(s->Close());
  }
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  fs.CrashAfter(crashAfter);
  Workload w(seed);
  Model m;
  for (int n : changes) {
    w.Round(*s, m, n);
    r.states.push_back(m);
    if (s->Commit()) return r;
    r.done++;
  }
  r.closed = !s->Close();
  return r;
}

History RunWorkload(FaultFS& fs, uint64_t seed, int commits, int changes, int64_t crashAfter) {
  return RunWorkload(fs, seed, std::vector<int>(static_cast<size_t>(commits), changes), crashAfter);
}

TEST(CrashTest, PowerCutAtEveryWriteAndSyncKeepsACommittedState) {
  const int changes = std::max(4, static_cast<int>(14 * scale()));
  const std::vector<int> schedule = Schedule(changes);
  const int commits = static_cast<int>(schedule.size());
  const FaultFS::Cut modes[] = {FaultFS::Cut::DropAll, FaultFS::Cut::KeepAll, FaultFS::Cut::Random,
                                FaultFS::Cut::Random};
  int seeds = std::max(1, static_cast<int>(2 * scale()));
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); seed++) {
    int points = 0;
    for (int64_t crash = 0;; crash++) {
      bool completed = false;
      for (size_t mi = 0; mi < std::size(modes); mi++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " crash after " + std::to_string(crash) + " mode " +
                     std::to_string(mi));
        FaultFS fs;
        History r = RunWorkload(fs, seed, schedule, crash);
        completed = r.closed;
        fs.PowerCut(seed * 1000 + static_cast<uint64_t>(crash) * 7 + mi, modes[mi]);
        // The cut fell in commit r.done + 1: its state, or the one before.
        auto [s, err] = PageStore::Open(kPath, {&fs});
        ASSERT_FALSE(err) << err.Message();
        uint32_t got = s->Header().TableCount;
        ASSERT_TRUE(got == static_cast<uint32_t>(r.done) || got == static_cast<uint32_t>(r.done + 1))
            << "reopened at state " << got << " after " << r.done << " commits";
        ASSERT_FALSE(s->Close());
        ExpectState(fs, r.states[got]);
        if (HasFatalFailure()) return;

        // The reopened file takes further commits and reopens with them.
        auto [s2, err2] = PageStore::Open(kPath, {&fs});
        ASSERT_FALSE(err2);
        Model m = r.states[got];
        Workload w(seed + 99);
        w.Round(*s2, m, changes);
        m.tableCount = s2->Header().TableCount;
        ASSERT_FALSE(s2->Close());
        ExpectState(fs, m);
        if (HasFatalFailure()) return;
        if (completed) break;
      }
      points++;
      if (completed) break;
    }
    EXPECT_GT(points, commits * 5) << "too few crash points exercised";
  }
}

// Once a commit has returned, a power cut loses nothing of it, whatever survives of
// the writes that followed its last sync: after each commit of a run of small ones, of
// a big one and of small ones after it.
TEST(CrashTest, PowerCutRightAfterACommitLosesNothing) {
  const std::vector<int> schedule = Schedule(12);
  const FaultFS::Cut modes[] = {FaultFS::Cut::DropAll, FaultFS::Cut::KeepAll, FaultFS::Cut::Random};
  for (size_t k = 1; k <= schedule.size(); k++) {
    for (size_t mi = 0; mi < std::size(modes); mi++) {
      SCOPED_TRACE("after commit " + std::to_string(k) + " mode " + std::to_string(mi));
      FaultFS fs;
      History r;
      {
        auto [s, err] = PageStore::Open(kPath, {&fs});
        ASSERT_FALSE(err);
        Workload w(5);
        Model m;
        for (size_t c = 0; c < k; c++) {
          w.Round(*s, m, schedule[c]);
          ASSERT_FALSE(s->Commit());
        }
        r.states.push_back(m);
        fs.CrashAfter(0);  // the power goes before the store is dropped
      }
      fs.PowerCut(k * 10 + mi, modes[mi]);
      ExpectState(fs, r.states[0]);
      if (HasFatalFailure()) return;
    }
  }
}

// Two commits of the recovery workload, then the changes of a third, not yet committed,
// on the store returned, with the state they make.
std::pair<std::unique_ptr<PageStore>, Model> ThirdRound(FaultFS& fs, History& r) {
  r = RunWorkload(fs, 7, 2, 10, -1);
  EXPECT_EQ(r.done, 2);
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  Model m = r.states[2];
  if (s) Workload(8).Round(*s, m, 10);
  return {std::move(s), m};
}

// A cut during recovery itself: recovery must be repeatable.
TEST(CrashTest, PowerCutDuringRecovery) {
  // The writes commit 3 makes before its commit point (new pages going home early, the
  // log, the header naming it), counted on a probe run whose commit-point sync fails.
  int64_t writesBeforeSync = 0;
  {
    FaultFS probe;
    History r;
    auto [s, m] = ThirdRound(probe, r);
    ASSERT_TRUE(s);
    const int64_t before = probe.writes;
    probe.FailSync(1);
    EXPECT_TRUE(s->Commit());
    writesBeforeSync = probe.writes - before;
    ASSERT_GE(writesBeforeSync, 2);
  }
  for (int64_t crash = 0; crash < 12; crash++) {
    SCOPED_TRACE("recovery crash after " + std::to_string(crash));
    FaultFS fs;
    History r;
    // Leave commit 3 right after its commit point: log durable and named, nothing home.
    {
      auto [s, m] = ThirdRound(fs, r);
      ASSERT_TRUE(s);
      r.states.push_back(m);
      fs.CrashAfter(writesBeforeSync + 2);  // those writes, the sync, one home write
      EXPECT_TRUE(s->Commit());
    }
    fs.PowerCut(1, FaultFS::Cut::DropAll);
    fs.CrashAfter(crash);
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      if (!err) {
        // Once the power is gone, the sync before the log area is trimmed fails too.
        Error cerr = s->Close();
        ASSERT_TRUE(!cerr || fs.Frozen()) << cerr.Message();
      }
    }
    fs.PowerCut(static_cast<uint64_t>(crash), FaultFS::Cut::Random);
    ExpectState(fs, r.states[3]);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::core
