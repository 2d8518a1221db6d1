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

int Changes() { return std::max(4, static_cast<int>(14 * scale())); }

// One round of the schedule. The small images and freed pages of a round share log
// pages, so a round's log is a few pages; the big round also rewrites every page of the
// last committed state still in use with a full image, which makes its log many pages.
void Round(Workload& w, PageStore& s, Model& m, int changes) {
  const uint32_t committedEnd = s.Header().NextFreePage;
  w.Round(s, m, changes);
  if (changes > 2 * Changes()) w.RewriteAll(s, m, committedEnd);
}

// The big commit of the schedule logs enough pages to be checkpointed, the first small
// ones do not.
StoreOptions WorkloadOptions(FaultFS& fs) {
  StoreOptions o{&fs};
  o.checkpointLogPages = static_cast<uint32_t>(std::max(3, Changes() / 3));
  return o;
}

// Creates the file, then runs one round of changes and a commit per entry of `changes`
// and closes the store, with a crash armed after `crashAfter` writes and syncs (-1 =
// none).
History RunWorkload(FaultFS& fs, uint64_t seed, const std::vector<int>& changes, int64_t crashAfter) {
  History r;
  r.states.push_back(Model{});
  {
    auto [s, err] = PageStore::Open(kPath, WorkloadOptions(fs));
    EXPECT_FALSE(err);
    EXPECT_FALSE(s->Close());
  }
  auto [s, err] = PageStore::Open(kPath, WorkloadOptions(fs));
  EXPECT_FALSE(err);
  fs.CrashAfter(crashAfter);
  Workload w(seed);
  Model m;
  for (int n : changes) {
    Round(w, *s, m, n);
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

// Every way a power cut can settle the writes since the last sync, frozen at one point
// of the workload: nothing and everything, random 4 KiB units and 512-byte sectors, the
// newest k writes kept and the older ones lost (for every k), and exactly one unit lost
// (for every unit).
struct CutCase {
  FaultFS::Cut mode;
  uint64_t arg;
  uint64_t seed;
  bool recommit;  // also commit again on the recovered file
};

std::vector<CutCase> EveryCut(FaultFS& fs, uint64_t seed) {
  using Cut = FaultFS::Cut;
  std::vector<CutCase> cuts = {{Cut::DropAll, 0, seed, true},      {Cut::KeepAll, 0, seed, true},
                               {Cut::Random, 0, seed, true},       {Cut::Random, 0, seed + 1, false},
                               {Cut::RandomSectors, 0, seed, true}, {Cut::RandomSectors, 0, seed + 1, false}};
  for (uint64_t k = 1; k < fs.PendingWrites(); k++) cuts.push_back({Cut::KeepNewest, k, seed, false});
  for (uint64_t u = 0, n = fs.PendingUnits(); u < n; u++) cuts.push_back({Cut::DropOneUnit, u, seed, false});
  return cuts;
}

TEST(CrashTest, PowerCutAtEveryWriteAndSyncKeepsACommittedState) {
  const int changes = Changes();
  const std::vector<int> schedule = Schedule(changes);
  const int commits = static_cast<int>(schedule.size());
  int seeds = std::max(1, static_cast<int>(2 * scale()));
  {
    // The cuts below meet both kinds of commit: the big one of the schedule checkpoints
    // (three syncs), the others do not (one).
    FaultFS probe;
    auto [s, err] = PageStore::Open(kPath, WorkloadOptions(probe));
    ASSERT_FALSE(err);
    Workload w(1);
    Model m;
    std::vector<int64_t> syncs;
    for (int n : schedule) {
      Round(w, *s, m, n);
      const int64_t before = probe.syncs;
      ASSERT_FALSE(s->Commit());
      syncs.push_back(probe.syncs - before);
    }
    EXPECT_EQ(syncs[4], 3) << "the big commit checkpoints";
    EXPECT_EQ(syncs[0] + syncs[1] + syncs[2], 3) << "small commits do not";
    ASSERT_FALSE(s->Close());
  }
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); seed++) {
    int points = 0;
    size_t cutsTried = 0;
    for (int64_t crash = 0;; crash++) {
      FaultFS fs;
      History r = RunWorkload(fs, seed, schedule, crash);
      const std::vector<CutCase> cuts = EveryCut(fs, seed * 1000 + static_cast<uint64_t>(crash));
      cutsTried += cuts.size();
      for (const CutCase& c : cuts) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " crash after " + std::to_string(crash) + " mode " +
                     std::to_string(static_cast<int>(c.mode)) + " arg " + std::to_string(c.arg));
        std::unique_ptr<FaultFS> cut = fs.Fork();
        cut->PowerCut(c.seed, c.mode, c.arg);
        // The cut fell in commit r.done + 1: its state, or the one before.
        auto [s, err] = PageStore::Open(kPath, {cut.get()});
        ASSERT_FALSE(err) << err.Message();
        uint32_t got = s->Header().TableCount;
        ASSERT_TRUE(got == static_cast<uint32_t>(r.done) || got == static_cast<uint32_t>(r.done + 1))
            << "reopened at state " << got << " after " << r.done << " commits";
        ASSERT_FALSE(s->Close());
        ExpectState(*cut, r.states[got]);
        if (HasFatalFailure()) return;
        if (!c.recommit) continue;

        // The reopened file takes further commits and reopens with them.
        auto [s2, err2] = PageStore::Open(kPath, {cut.get()});
        ASSERT_FALSE(err2);
        Model m = r.states[got];
        Workload w(seed + 99);
        w.Round(*s2, m, changes);
        m.tableCount = s2->Header().TableCount;
        ASSERT_FALSE(s2->Close());
        ExpectState(*cut, m);
        if (HasFatalFailure()) return;
      }
      points++;
      if (r.closed) break;
    }
    EXPECT_GT(points, commits * 3) << "too few crash points exercised";
    RecordProperty("cuts" + std::to_string(seed), std::to_string(cutsTried));
  }
}

// Once a commit has returned, a power cut loses nothing of it, whatever survives of
// the writes that followed its sync: after each commit of a run of small ones, of a big
// one and of small ones after it, in every cut mode.
TEST(CrashTest, PowerCutRightAfterACommitLosesNothing) {
  const std::vector<int> schedule = Schedule(12);
  for (size_t k = 1; k <= schedule.size(); k++) {
    FaultFS fs;
    Model m;
    {
      auto [s, err] = PageStore::Open(kPath, WorkloadOptions(fs));
      ASSERT_FALSE(err);
      Workload w(5);
      for (size_t c = 0; c < k; c++) {
        Round(w, *s, m, schedule[c]);
        ASSERT_FALSE(s->Commit());
      }
      fs.CrashAfter(0);  // the power goes before the store is dropped
    }
    for (const CutCase& c : EveryCut(fs, k * 10)) {
      SCOPED_TRACE("after commit " + std::to_string(k) + " mode " + std::to_string(static_cast<int>(c.mode)) +
                   " arg " + std::to_string(c.arg));
      std::unique_ptr<FaultFS> cut = fs.Fork();
      cut->PowerCut(c.seed, c.mode, c.arg);
      ExpectState(*cut, m);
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

// A cut during recovery itself, and during the first commit after it: recovery must be
// repeatable, and what it replayed must be durable before that commit replaces a slot.
TEST(CrashTest, PowerCutDuringRecovery) {
  // The writes commit 3 makes before its commit point's sync, counted on a probe run.
  int64_t writesToCommitPoint = 0;
  {
    FaultFS probe;
    History r;
    auto [s, m] = ThirdRound(probe, r);
    ASSERT_TRUE(s);
    const int64_t before = probe.writes + probe.syncs;
    probe.FailSync(1);
    EXPECT_TRUE(s->Commit());
    writesToCommitPoint = probe.writes + probe.syncs - before;
    ASSERT_GE(writesToCommitPoint, 2);
  }
  // Commit 3 left right after its commit point: slot and log durable, nothing home.
  FaultFS base;
  History r;
  {
    auto [s, m] = ThirdRound(base, r);
    ASSERT_TRUE(s);
    r.states.push_back(m);
    base.CrashAfter(writesToCommitPoint + 1);  // those writes and the sync
    EXPECT_FALSE(s->Commit());  // durable: the writes home it then owes are not its failure
    EXPECT_TRUE(base.Frozen());
  }
  base.PowerCut(1, FaultFS::Cut::DropAll);

  for (int64_t crash = 0;; crash++) {
    ASSERT_LT(crash, 200);
    SCOPED_TRACE("crash after " + std::to_string(crash));
    std::unique_ptr<FaultFS> fs = base.Fork();
    fs->CrashAfter(crash);
    Model m4 = r.states[3];
    bool completed = false;
    {
      auto [s, err] = PageStore::Open(kPath, {fs.get()});
      if (!err) {
        Workload(9).Round(*s, m4, 10);
        completed = !s->Commit() && !s->Close();
      }
    }
    r.states.resize(4);
    r.states.push_back(m4);
    for (const CutCase& c : EveryCut(*fs, static_cast<uint64_t>(crash))) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " arg " + std::to_string(c.arg));
      std::unique_ptr<FaultFS> cut = fs->Fork();
      cut->PowerCut(c.seed, c.mode, c.arg);
      auto [s, err] = PageStore::Open(kPath, {cut.get()});
      ASSERT_FALSE(err) << err.Message();
      const uint32_t got = s->Header().TableCount;
      ASSERT_TRUE(got == 3 || got == 4) << "reopened at state " << got;
      ASSERT_FALSE(s->Close());
      ExpectState(*cut, r.states[got]);
      if (HasFatalFailure()) return;
    }
    if (completed) break;
  }
}

}  // namespace
}  // namespace vorn::core
