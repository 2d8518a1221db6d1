// Power cuts in the commits of a sliding window that frees and reuses pages: retention
// deletes release whole data pages of the time index and rewrite the one at the range's
// end, single deletes empty leaves of a secondary tree and pages of a composite index, and
// the same commits hand the freed pages out again (the free list's top trunk rewritten,
// a freed page reused before its free is even committed). The file is cut at every single
// write and sync of two such commits and of the Close after them, in every way the fault
// file system has: nothing kept, everything kept, the newest k writes alone for every k,
// one 4 KiB unit lost, sectors at random. After each cut the reopened file holds exactly
// the rows before or after the commit the cut fell in, through every index; the whole-file
// check finds no page leaked or used twice; and the window turns on, through a commit, a
// Close and a reopen, with the check still clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fault_fs.h"
#include "vorn/check.h"
#include "vorn/db.h"
#include "vorn/scan.h"

namespace vorn::test {
namespace {

const std::string kPath = "/db/release.vorn";

// TS (time index), Name (256 bytes: a secondary tree of short leaves), Code (composite).
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_256byte, "Name"}, {FieldType_4byte, "Code"}};
constexpr uint64_t kWindow = 160, kTurn = 75;

Options Opts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  o.dirtyThreshold = 0;
  o.bufferPoolCapacity = 16;  // pages are read back from the file as the turns go
  return o;
}

Bytes NameOf(uint64_t ts) {
  Bytes b(256, 0);
  const std::string s = "n" + std::to_string(100000 + ts);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}
int32_t CodeOf(uint64_t ts) { return static_cast<int32_t>(ts % 5); }

// The committed rows, by timestamp.
using State = std::set<uint64_t>;

bool Insert(Table& t, State& m, uint64_t n, uint64_t& next) {
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t ts = next++;
    if (t.InsertRow({{"TS", ts}, {"Name", NameOf(ts)}, {"Code", CodeOf(ts)}}).second) return false;
    m.insert(ts);
  }
  return true;
}

// The oldest rows go until keep are left: every third of the oldest few through the name
// tree, one by one, then the rest by a retention delete (ending inside a data page).
bool Trim(Table& t, State& m, size_t keep) {
  int single = 0;
  for (auto it = m.begin(); it != m.end() && m.size() > keep + 20 && single < 20;) {
    if (*it % 3 == 0) {
      if (t.DeleteRow("name", NameOf(*it))) return false;
      it = m.erase(it);
      single++;
    } else {
      ++it;
    }
  }
  if (m.size() <= keep) return true;
  const uint64_t cut = *std::next(m.begin(), static_cast<long>(m.size() - keep));
  auto [gone, err] = t.DeleteBefore("ts", cut);
  if (err) return false;
  const size_t expect = static_cast<size_t>(std::distance(m.begin(), m.lower_bound(cut)));
  m.erase(m.begin(), m.lower_bound(cut));
  EXPECT_EQ(gone, expect);
  return gone == expect;
}

// One turn of the window: trimmed first (the new rows take the pages just freed) or
// after the new rows, then a commit. False when an operation failed (the power went).
bool Turn(DB& db, State& m, uint64_t& next, bool trimFirst) {
  Table* t = db.GetTable("w");
  if (t == nullptr) return false;
  if (trimFirst && !Trim(*t, m, kWindow - kTurn)) return false;
  if (!Insert(*t, m, kTurn, next)) return false;
  if (!trimFirst && !Trim(*t, m, kWindow)) return false;
  return !db.Commit();
}

// Empty when db holds exactly m through every index and the whole file checks clean.
std::string Diff(DB& db, const State& m) {
  Table* t = db.GetTable("w");
  if (t == nullptr) return "no table";
  if (t->TotalRows() != m.size()) return "row count " + std::to_string(t->TotalRows()) + ", want " + std::to_string(m.size());
  for (const char* index : {"ts", "name", "code"}) {
    State got;
    RowScan scan = t->Scan(index);
    for (const RowView& row : scan) {
      const uint64_t ts = row.Uint(0);
      const ByteView name = row.Raw(1);
      const Bytes want = NameOf(ts);
      if (!std::equal(name.begin(), name.end(), want.begin(), want.end())) {
        return std::string(index) + ": row " + std::to_string(ts) + " has another row's name";
      }
      if (!got.insert(ts).second) return std::string(index) + ": row " + std::to_string(ts) + " twice";
    }
    if (scan.Err()) return std::string(index) + ": " + scan.Err().Message();
    if (got != m) return std::string(index) + ": " + std::to_string(got.size()) + " rows, not the state's";
  }
  auto [report, err] = db.Check();
  if (err) return "check: " + err.Message();
  if (!report.ok()) return "check: " + report.problems[0].Text();
  return "";
}

struct Base {
  std::vector<uint8_t> image;
  State rows;
  uint64_t next = 1;
};

// The file the cuts start from: a full window that has turned over once, so that its free
// list holds pages (a trunk with leaves) when the commits under test begin.
const Base& BaseFile() {
  static const Base base = [] {
    Base b;
    FaultFS fs;
    auto [db, err] = DB::Open(kPath, Opts(fs));
    EXPECT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("w", kFields);
    EXPECT_FALSE(terr) << terr.Message();
    EXPECT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    EXPECT_FALSE(t->CreateIndex("name", IndexTypeBTree, {1}));
    EXPECT_FALSE(t->CreateIndex("code", IndexTypeCompose, {2}));
    EXPECT_TRUE(Insert(*t, b.rows, kWindow + kTurn, b.next));
    EXPECT_FALSE(db->Commit());
    EXPECT_TRUE(Turn(*db, b.rows, b.next, true));
    EXPECT_EQ(Diff(*db, b.rows), "");
    EXPECT_FALSE(db->Close());
    b.image = fs.Contents(kPath);
    return b;
  }();
  return base;
}

TEST(ReleaseCrash, EveryCutOfTheCommitsThatFreeAndReusePages) {
  const Base& base = BaseFile();
  ASSERT_FALSE(::testing::Test::HasFailure());
  int64_t lastCrash = -1;
  uint64_t cutsSeen = 0;
  for (int64_t crash = 0;; crash++) {
    SCOPED_TRACE("crash after " + std::to_string(crash));
    FaultFS fs;
    fs.SetContents(kPath, base.image);
    std::vector<State> states{base.rows};
    uint64_t next = base.next;
    size_t done = 0;  // steps completed: two turns, then the Close
    {
      auto [db, err] = DB::Open(kPath, Opts(fs));
      ASSERT_FALSE(err) << err.Message();
      fs.CrashAfter(crash);
      State m = base.rows;
      for (bool trimFirst : {true, false}) {
        const bool ok = Turn(*db, m, next, trimFirst);
        states.push_back(m);
        if (!ok) break;
        done++;
      }
      if (done == 2) {
        states.push_back(m);  // a Close changes no row
        if (!db->Close()) done++;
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
    for (uint64_t u = 0; u < units; u += std::max<uint64_t>(1, units / 6)) cuts.push_back({FaultFS::Cut::DropOneUnit, u});
    for (size_t ci = 0; ci < cuts.size(); ci++) {
      SCOPED_TRACE("cut mode " + std::to_string(static_cast<int>(cuts[ci].mode)) + " arg " + std::to_string(cuts[ci].arg));
      std::unique_ptr<FaultFS> f = fs.Fork();
      f->PowerCut(static_cast<uint64_t>(crash) * 29 + ci, cuts[ci].mode, cuts[ci].arg);
      auto [db, err] = DB::Open(kPath, Opts(*f));
      ASSERT_FALSE(err) << err.Message();
      const State& before = states[std::min(done, states.size() - 1)];
      const State& after = states[std::min(done + 1, states.size() - 1)];
      const std::string dBefore = Diff(*db, before);
      const std::string dAfter = dBefore.empty() ? "" : Diff(*db, after);
      ASSERT_TRUE(dBefore.empty() || dAfter.empty()) << "after " << done << " steps: " << dBefore << " / " << dAfter;
      State m = dBefore.empty() ? before : after;
      // The window turns on over the recovered file, reusing what it freed, and survives
      // a Close and a reopen.
      uint64_t again = std::max(next, m.empty() ? uint64_t{1} : *m.rbegin() + 1);
      ASSERT_TRUE(Turn(*db, m, again, true));
      ASSERT_FALSE(db->Close());
      db.reset();
      auto [db2, err2] = DB::Open(kPath, Opts(*f));
      ASSERT_FALSE(err2) << err2.Message();
      ASSERT_EQ(Diff(*db2, m), "");
      cutsSeen++;
    }
    if (done == 3) {
      lastCrash = crash;
      break;
    }
  }
  // The two commits and the Close wrote and synced more than a few times.
  EXPECT_GT(lastCrash, 10);
  EXPECT_GT(cutsSeen, 100u);
}

}  // namespace
}  // namespace vorn::test
