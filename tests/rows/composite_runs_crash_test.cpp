// Power cuts while a composite index of the holding-key form takes codes in no key order:
// its pages' insert runs fill, merge and split in every commit. After every cut the
// reopened file holds a committed state, finds every row by its code, passes the
// whole-file check, and goes on taking rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/support/fault_fs.h"
#include "tests/support/power_cut_turns.h"
#include "tests/support/scale.h"
#include "vorn/check.h"
#include "vorn/db.h"

namespace vorn {
namespace {

using test::FaultFS;

const std::string kPath = "/db/runs.vorn";
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_64byte, "Code"}};
// 64-byte codes: 204 entries a page, so that four turns split one.
constexpr uint64_t kInserts = 100, kDeletes = 20;

using State = std::map<uint64_t, Bytes>;  // ts -> code

Options Opts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  return o;
}

Bytes CodeOf(uint64_t ts) {
  Bytes b(64, 0);
  util::StoreBE64(b, 0, ts * 0x9E3779B97F4A7C15ull);
  util::StoreBE64(b, 8, ts);
  return b;
}

// One turn: rows with codes in no order, some of the rows deleted by code, a commit. False
// when an operation failed (the file system froze).
bool Turn(DB& db, State& m, uint64_t& next) {
  Table* t = db.GetTable("r");
  for (uint64_t i = 0; i < kInserts; i++) {
    const uint64_t ts = next++;
    if (t->InsertRow(std::vector<FieldValue>{{"TS", ts}, {"Code", CodeOf(ts)}}).second) return false;
    m[ts] = CodeOf(ts);
  }
  for (uint64_t i = 0; i < kDeletes && !m.empty(); i++) {
    auto it = std::next(m.begin(), static_cast<long>((i * 37 + next) % m.size()));
    if (t->DeleteRow("code", it->second)) return false;
    m.erase(it);
  }
  return !db.Commit();
}

// What the database holds that m does not (every row found by its code, the row count),
// and with check, what the whole-file check finds (an entry left over among them).
std::string Diff(DB& db, const State& m, bool check) {
  Table* t = db.GetTable("r");
  if (t == nullptr) return "no table";
  if (t->TotalRows() != m.size()) return "row count " + std::to_string(t->TotalRows());
  for (const auto& [ts, code] : m) {
    auto [vals, err] = t->SearchByIndex("code", code);
    if (err) return "ts " + std::to_string(ts) + " missing: " + err.Message();
    if (std::get<uint64_t>(vals[0].Value) != ts) return "code of ts " + std::to_string(ts) + " finds another row";
  }
  if (!check) return "";
  auto [rep, err] = db.Check();
  if (err) return "check: " + err.Message();
  if (!rep.problems.empty()) return "check: " + rep.problems[0].Text();
  return "";
}

TEST(CompositeRunsCrash, PowerCutsWhileRunsMergeAndPagesSplit) {
  test::PowerCutTurns<State> run;
  run.path = kPath;
  run.turns = 4;
  // Every write and sync point; every third in sanitizer builds.
  run.step = test::Scale(0.1) < 1 ? 3 : 1;
  run.options = Opts;
  run.setup = [](DB& db) {
    auto [t, terr] = db.CreateTable("r", kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("code", IndexTypeCompose, {1}));
    ASSERT_FALSE(db.Commit());
  };
  run.turn = Turn;
  run.judge = [](std::unique_ptr<DB>& db, FaultFS&, const std::vector<State>& states, int done, uint64_t next) {
    State m = test::PowerCutTurns<State>::Survivor(states, done, [&](const State& s) { return Diff(*db, s, false); });
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(Diff(*db, m, true), "");
    uint64_t again = std::max<uint64_t>(next, m.empty() ? 1 : m.rbegin()->first + 1);
    ASSERT_TRUE(Turn(*db, m, again));
    ASSERT_EQ(Diff(*db, m, true), "");
  };
  EXPECT_GT(run.Run(), 20);
}

}  // namespace
}  // namespace vorn
