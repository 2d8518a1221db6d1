// The shape of the crash tests that replay a workload in turns: for every crash point (every
// `step`-th write or sync) and each cut mode, a fresh fault file system; the database is
// opened and set up, the cut armed, and up to `turns` turns run, the state recorded after
// each; then the power is cut and the file reopened for the test to judge. The modes are
// DropAll, KeepAll, KeepNewest(1), DropOneUnit (the unit picked by the crash point) and
// RandomSectors: among them the cuts that keep a sync window's writes out of order, in part
// and not at all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fault_fs.h"
#include "vorn/db.h"

namespace vorn::test {

// What a test gives: how to open, how to set up the schema (before the cut is armed), one
// turn (false when an operation failed: the file system froze), and the judgement of the
// reopened file. judge gets the states after 0..done completed turns (the one after a
// failed turn last), the turns completed, the next key the turns had reached, and may
// reopen db itself. Every callback may use gtest's ASSERT macros.
template <typename State>
struct PowerCutTurns {
  std::string path;
  int turns = 0;
  int64_t step = 1;
  std::function<Options(FaultFS&)> options;
  std::function<void(DB&)> setup;
  std::function<bool(DB&, State&, uint64_t&)> turn;
  std::function<void(std::unique_ptr<DB>& db, FaultFS& fs, const std::vector<State>& states, int done,
                     uint64_t next)>
      judge;

  // For judge: the state the reopened file must hold, the one after the last completed turn
  // or the one after the turn the cut fell in, whichever diff (empty: db holds that state)
  // accepts; a failure, and the first of them, when it is neither.
  template <typename Diff>
  static const State& Survivor(const std::vector<State>& states, int done, Diff&& diff) {
    const State& prev = states[done];
    const State& next = states[std::min<size_t>(done + 1, states.size() - 1)];
    const std::string dPrev = diff(prev);
    if (dPrev.empty()) return prev;
    const std::string dNext = diff(next);
    EXPECT_TRUE(dNext.empty()) << "after " << done << " turns: " << dPrev << " / " << dNext;
    return dNext.empty() ? next : prev;
  }

  // Runs crash points from 0 until one lets every turn complete, and returns that crash
  // point (-1 after a failure).
  int64_t Run() const {
    const FaultFS::Cut modes[] = {FaultFS::Cut::DropAll, FaultFS::Cut::KeepAll, FaultFS::Cut::KeepNewest,
                                  FaultFS::Cut::DropOneUnit, FaultFS::Cut::RandomSectors};
    for (int64_t crash = 0;; crash += step) {
      bool completed = false;
      for (size_t mi = 0; mi < std::size(modes); mi++) {
        SCOPED_TRACE("crash after " + std::to_string(crash) + " mode " + std::to_string(mi));
        FaultFS fs;
        std::vector<State> states;
        uint64_t next = 1;
        int done = 0;
        {
          auto [db, err] = DB::Open(path, options(fs));
          EXPECT_FALSE(err) << err.Message();
          if (err) return -1;
          setup(*db);
          if (::testing::Test::HasFailure()) return -1;
          State m;
          states.push_back(m);
          fs.CrashAfter(crash);
          for (int r = 0; r < turns; r++) {
            const bool ok = turn(*db, m, next);
            states.push_back(m);
            if (!ok) break;
            done++;
          }
          // A commit is durable at its commit point: the cuts in its writes home count too.
          completed = done == turns && !fs.Frozen();
        }
        uint64_t arg = 0;
        if (modes[mi] == FaultFS::Cut::DropOneUnit) {
          arg = static_cast<uint64_t>(crash) % std::max<uint64_t>(1, fs.PendingUnits());
        } else if (modes[mi] == FaultFS::Cut::KeepNewest) {
          arg = 1;
        }
        fs.PowerCut(static_cast<uint64_t>(crash) * 31 + mi, modes[mi], arg);
        auto [db, err] = DB::Open(path, options(fs));
        EXPECT_FALSE(err) << err.Message();
        if (err) return -1;
        judge(db, fs, states, done, next);
        if (::testing::Test::HasFailure()) return -1;
      }
      if (completed) return crash;
    }
  }
};

}  // namespace vorn::test
