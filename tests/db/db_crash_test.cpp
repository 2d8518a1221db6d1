// Power cuts at every write and sync of a workload of table creation, index creation and
// row changes through the public API: the reopened database holds exactly the tables and
// rows of a committed state (the last one, or the one being committed when the power
// went), through every index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/db.h"
#include "common/byte_order.h"
#include "tests/support/fault_fs.h"
#include "tests/support/scale.h"

namespace vorn::core {
namespace {

using test::FaultFS;

const std::string kPath = "/db/crash.vorn";
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};

// The committed state: table name -> (ts -> v).
using State = std::map<std::string, std::map<uint64_t, int32_t>>;

Options Opts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  return o;
}

Bytes BE64(uint64_t v) { return util::EncodeBE64(v); }
Bytes BE32(int32_t v) {
  Bytes k(4);
  util::StoreBE32(k, 0, static_cast<uint32_t>(v));
  return k;
}

// One round of changes; returns false when an operation failed (the file system froze).
bool Round(DB& db, State& m, std::mt19937_64& rng, int round) {
  if (round % 2 == 0) {
    const std::string name = "t" + std::to_string(round / 2);
    auto [t, err] = db.CreateTable(name, kFields);
    if (err) return false;
    if (t->CreateIndex("ts", IndexTypeTime, {0})) return false;
    if (t->CreateIndex("v", IndexTypeBTree, {1})) return false;
    m[name];
  }
  for (auto& [name, rows] : m) {
    Table* t = db.GetTable(name);
    for (int i = 0; i < 40; i++) {
      uint64_t ts = rng() % 300 + 1;
      int32_t v = static_cast<int32_t>(ts * 7 + round);
      auto it = rows.find(ts);
      if (it == rows.end()) {
        if (t->InsertRow(std::vector<FieldValue>{{"TS", ts}, {"V", v}}).second) return false;
        rows[ts] = v;
      } else if (rng() % 2) {
        if (t->DeleteRow("v", BE32(it->second))) return false;
        rows.erase(it);
      } else {
        if (t->UpdateRow("ts", BE64(ts), std::vector<FieldValue>{{"TS", ts}, {"V", v}})) return false;
        it->second = v;
      }
    }
    // A batch through InsertRows: timestamps the table does not hold, ascending, the
    // smallest moved to the end (a late row).
    std::vector<uint64_t> free;
    for (int i = 0; i < 24 && free.size() < 8; i++) {
      const uint64_t ts = rng() % 300 + 1;
      if (!rows.count(ts) && std::find(free.begin(), free.end(), ts) == free.end()) free.push_back(ts);
    }
    std::sort(free.begin(), free.end());
    if (free.size() >= 3) std::rotate(free.begin(), free.begin() + 1, free.end());
    std::vector<std::vector<FieldValue>> batch;
    for (uint64_t ts : free) {
      const int32_t v = static_cast<int32_t>(ts * 7 + round);
      batch.push_back({{"TS", ts}, {"V", v}});
      rows[ts] = v;
    }
    if (t->InsertRows(batch).second) return false;
  }
  return true;
}

// The first difference between the database and a state, or "" when they agree.
std::string Diff(DB& db, const State& m) {
  if (db.Tables().size() != m.size()) return "table count " + std::to_string(db.Tables().size());
  for (const auto& [name, rows] : m) {
    Table* t = db.GetTable(name);
    if (t == nullptr) return "missing table " + name;
    if (t->TotalRows() != rows.size()) return name + " row count " + std::to_string(t->TotalRows());
    for (uint64_t ts = 1; ts <= 300; ts++) {
      auto it = rows.find(ts);
      auto [vals, err] = t->SearchByIndex("ts", BE64(ts));
      const std::string at = name + " ts " + std::to_string(ts);
      if (it == rows.end()) {
        if (!err) return at + " should be gone";
        continue;
      }
      if (err || vals.size() != 2) return at + " missing";
      if (std::get<int32_t>(vals[1].Value) != it->second) return at + " has an old value";
      auto [byV, verr] = t->SearchByIndex("v", BE32(it->second));
      if (verr || std::get<uint64_t>(byV[0].Value) != ts) return at + " not found through v";
    }
  }
  return "";
}

TEST(DBCrashTest, PowerCutAtEveryWriteAndSyncKeepsACommittedState) {
  const int rounds = test::Scale() < 0.5 ? 3 : 4;
  const FaultFS::Cut modes[] = {FaultFS::Cut::DropAll, FaultFS::Cut::KeepAll, FaultFS::Cut::Random};
  for (int64_t crash = 0;; crash++) {
    bool completed = false;
    for (size_t mi = 0; mi < std::size(modes); mi++) {
      SCOPED_TRACE("crash after " + std::to_string(crash) + " mode " + std::to_string(mi));
      FaultFS fs;
      std::vector<State> states{State{}};
      int done = 0;
      {
        auto [db, err] = DB::Open(kPath, Opts(fs));
        ASSERT_FALSE(err);
        ASSERT_FALSE(db->Commit());
        fs.CrashAfter(crash);
        std::mt19937_64 rng(7);
        State m;
        for (int r = 0; r < rounds; r++) {
          bool ok = Round(*db, m, rng, r);
          states.push_back(m);
          if (!ok || db->Commit()) break;
          done++;
        }
        // A commit is durable at its commit point: the cuts in its writes home count too.
        completed = done == rounds && !fs.Frozen();
        db.reset();  // its closing commit fails on the frozen file system, or finds nothing to do
      }
      fs.PowerCut(static_cast<uint64_t>(crash) * 31 + mi, modes[mi]);
      auto [db, err] = DB::Open(kPath, Opts(fs));
      ASSERT_FALSE(err) << err.Message();
      const State& prev = states[done];
      const State& next = states[std::min<size_t>(done + 1, states.size() - 1)];
      const std::string dPrev = Diff(*db, prev), dNext = Diff(*db, next);
      ASSERT_TRUE(dPrev.empty() || dNext.empty())
          << "after " << done << " commits: not the last state (" << dPrev << ") nor the next (" << dNext << ")";
      if (HasFailure()) return;
    }
    if (completed) {
      RecordProperty("crash_points", static_cast<int>(crash));
      EXPECT_GT(crash, 20);
      break;
    }
  }
}

}  // namespace
}  // namespace vorn::core
