// Power cuts while a sliding window of rows frees pages: data pages of the primary index
// and leaves of a secondary tree go back to the free list inside the statements that empty
// them. After every cut the reopened file holds a committed state, its trees pass the
// whole-tree checks, and the window goes on turning over the reopened file (reusing the
// freed pages) without a page being used twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/btree/check.h"
#include "rows/table_impl.h"
#include "vorn/db.h"
#include "common/byte_order.h"
#include "tests/support/fault_fs.h"
#include "tests/support/power_cut_turns.h"

namespace vorn::core {
namespace {

using test::FaultFS;

const std::string kPath = "/db/window.vorn";
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}};
constexpr uint64_t kWindow = 900, kTurn = 300;

// The committed rows: ts -> name key.
using State = std::map<uint64_t, Bytes>;

Options Opts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  return o;
}

Bytes NameOf(uint64_t ts) {
  Bytes b(32, 0);
  std::string s = "row-" + std::to_string(ts * 7919 % 100003);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// One turn: kTurn new rows, the kTurn oldest deleted (through either index), a commit.
// False when an operation failed (the file system froze).
bool Turn(DB& db, State& m, uint64_t& next) {
  Table* t = db.GetTable("w");
  for (uint64_t i = 0; i < kTurn; i++) {
    const uint64_t ts = next++;
    if (t->InsertRow(std::vector<FieldValue>{{"TS", ts}, {"Name", NameOf(ts)}}).second) return false;
    m[ts] = NameOf(ts);
    if (m.size() > kWindow) {
      auto oldest = m.begin();
      Error err = oldest->first % 2 ? t->DeleteRow("pk", util::EncodeBE64(oldest->first)) : t->DeleteRow("name", oldest->second);
      if (err) return false;
      m.erase(oldest);
    }
  }
  return !db.Commit();
}

std::string Check(DB& db, const State& m) {
  Table* t = db.GetTable("w");
  if (t == nullptr) return "no table";
  if (t->TotalRows() != m.size()) return "row count " + std::to_string(t->TotalRows());
  const uint64_t lo = m.empty() ? 1 : m.begin()->first, hi = m.empty() ? 1 : m.rbegin()->first;
  for (uint64_t ts = lo > kTurn ? lo - kTurn : 1; ts <= hi + kTurn; ts++) {
    auto [vals, err] = t->SearchByIndex("pk", util::EncodeBE64(ts));
    const bool want = m.count(ts) != 0;
    if (want != !err) return "ts " + std::to_string(ts) + (want ? " missing" : " should be gone");
    if (!want) continue;
    auto [byName, nerr] = t->SearchByIndex("name", NameOf(ts));
    if (nerr) return "ts " + std::to_string(ts) + " not found by name: " + nerr.Message();
    if (std::get<uint64_t>(byName[0].Value) != ts) return "ts " + std::to_string(ts) + " found another row by name";
  }
  internal::TableImpl& impl = internal::TableImpl::Of(*t);
  for (const IndexMeta& meta : impl.state.indexMeta.Metas()) {
    if (meta.EntryPage == 0 || (meta.IndexType != IndexTypePrimary && meta.IndexType != IndexTypeBTree)) continue;
    btree::TreeReport r = meta.IndexType == IndexTypePrimary ? btree::CheckPrimaryTree(impl.state.indexMeta.Handle(), meta.EntryPage)
                                                             : btree::CheckSecondaryTree(impl.state.indexMeta.Handle(), meta.EntryPage);
    if (!r.ok()) return meta.Name() + ": " + (r.err ? r.err.Message() : r.problems[0]);
  }
  return "";
}

// The cuts at crash points 11 and 12 (DropAll, KeepAll) fall in the commit in which the
// secondary tree's root leaf splits: the old root keeps stale entries past its UseSize,
// which a replayed log image does not carry. They failed with "corrupt page 8: page
// checksum fails" until commits cleared the bytes past an image's stored length.
TEST(SpaceCrashTest, PowerCutsWhilePagesAreFreed) {
  int frees = 0;
  test::PowerCutTurns<State> run;
  run.path = kPath;
  run.turns = 6;
  run.step = 3;
  run.options = Opts;
  run.setup = [](DB& db) {
    auto [t, terr] = db.CreateTable("w", kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("pk", IndexTypePrimary, {0}));
    ASSERT_FALSE(t->CreateIndex("name", IndexTypeBTree, {1}));
    ASSERT_FALSE(db.Commit());
  };
  run.turn = Turn;
  run.judge = [&frees](std::unique_ptr<DB>& db, FaultFS& fs, const std::vector<State>& states, int done,
                       uint64_t next) {
    State m = test::PowerCutTurns<State>::Survivor(states, done, [&](const State& s) { return Check(*db, s); });
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The window turns on over the reopened file: freed pages are handed out again.
    uint64_t again = m.empty() ? 1 : m.rbegin()->first + 1;
    again = std::max(again, next);
    for (int r = 0; r < 3; r++) ASSERT_TRUE(Turn(*db, m, again));
    ASSERT_EQ(Check(*db, m), "");
    db.reset();
    auto [db2, err2] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err2) << err2.Message();
    ASSERT_EQ(Check(*db2, m), "");
    frees += done >= 2;
  };
  EXPECT_GT(run.Run(), 20);
  EXPECT_GT(frees, 0);
}

}  // namespace
}  // namespace vorn::core
