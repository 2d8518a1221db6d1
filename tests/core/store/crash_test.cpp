// Power cuts at every write and sync of a randomized workload of page changes and
// commits: reopening must yield exactly a committed state, an intact free list and no
// pending log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "tests/core/store/store_model.h"
#include "tests/support/scale.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using namespace storetest;  // NOLINT

double scale() { return std::max(0.05, test::Scale()); }

struct History {
  std::vector<Model> states;  // states[k] = after k commits of the workload
  int done = 0;               // commits that returned success
};

// Creates the file, then runs `commits` rounds of changes and commits with a crash
// armed after `crashAfter` writes and syncs (-1 = none).
History RunWorkload(FaultFS& fs, uint64_t seed, int commits, int changes, int64_t crashAfter) {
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
  for (int c = 0; c < commits; c++) {
    w.Round(*s, m, changes);
    r.states.push_back(m);
    if (s->Commit()) return r;
    r.done++;
  }
  return r;
}

TEST(CrashTest, PowerCutAtEveryWriteAndSyncKeepsACommittedState) {
  const int commits = 4, changes = std::max(4, static_cast<int>(14 * scale()));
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
        History r = RunWorkload(fs, seed, commits, changes, crash);
        completed = r.done == commits;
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

// A cut during recovery itself: recovery must be repeatable.
TEST(CrashTest, PowerCutDuringRecovery) {
  for (int64_t crash = 0; crash < 12; crash++) {
    SCOPED_TRACE("recovery crash after " + std::to_string(crash));
    FaultFS fs;
    History r = RunWorkload(fs, 7, 2, 10, -1);
    ASSERT_EQ(r.done, 2);
    // Leave commit 3 right after its commit point: log durable and named, nothing home.
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(err);
      Workload w(8);
      Model m = r.states[2];
      w.Round(*s, m, 10);
      r.states.push_back(m);
      fs.CrashAfter(4);  // log write, sync, header naming the log, sync
      EXPECT_TRUE(s->Commit());
    }
    fs.PowerCut(1, FaultFS::Cut::DropAll);
    fs.CrashAfter(crash);
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      if (!err) {
        ASSERT_FALSE(s->Close());
      }
    }
    fs.PowerCut(static_cast<uint64_t>(crash), FaultFS::Cut::Random);
    ExpectState(fs, r.states[3]);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::core
