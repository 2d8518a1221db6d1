// Power cuts at every write and sync of a randomized workload of page changes and
// commits: reopening must yield exactly a committed state, an intact free list and no
// pending log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "DB/core/page_store.h"
#include "DB/core/util/bytes.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;

const std::string kPath = "/db/crash.vorn";

// What a committed state holds: the pages in use and their images, and the header
// fields the workload sets.
struct Model {
  std::map<uint32_t, page::PageBuf> pages;
  uint32_t tableCount = 0;
};

// A deterministic stream of changes: new pages, rewrites (some filling the whole page,
// some with UseSize 0) and frees.
class Workload {
 public:
  explicit Workload(uint64_t seed) : rng_(seed) {}

  void Round(PageStore& s, Model& m, int changes) {
    const page::HandleDb& h = s.Handle();
    for (int i = 0; i < changes; i++) {
      int what = static_cast<int>(rng_() % 10);
      if (what < 4 || m.pages.empty()) {
        uint32_t id = h.NewPage();
        m.pages[id] = image(id);
        ASSERT_FALSE(h.SavePage(id, m.pages[id]));
      } else if (what < 8) {
        auto it = std::next(m.pages.begin(), static_cast<long>(rng_() % m.pages.size()));
        it->second = image(it->first);
        ASSERT_FALSE(h.SavePage(it->first, it->second));
      } else {
        auto it = std::next(m.pages.begin(), static_cast<long>(rng_() % m.pages.size()));
        h.FreePage(it->first);
        m.pages.erase(it);
      }
    }
    m.tableCount++;
    s.Header().TableCount = m.tableCount;
  }

 private:
  page::PageBuf image(uint32_t id) {
    page::PageBuf b{};
    page::PageHdr hdr(b);
    hdr.SetType(page::DataIndex);
    hdr.SetPageID(id);
    uint32_t kind = static_cast<uint32_t>(rng_() % 4);
    uint32_t use = kind == 0 ? page::PageSize : kind == 1 ? 0 : 40 + static_cast<uint32_t>(rng_() % 9000);
    hdr.SetUseSize(use);
    uint32_t end = use == 0 ? page::PageSize : use;
    for (uint32_t k = page::PageHdrSize; k < end; k++) b[k] = static_cast<uint8_t>(rng_());
    if (kind == 1) b[page::PageSize - 1] = 0;  // UseSize 0 and trailing zeros
    return b;
  }
  std::mt19937_64 rng_;
};

double scale() {
  const char* s = std::getenv("VORN_SCALE");
  return s ? std::max(0.05, std::atof(s)) : 1.0;
}

// Opens the file and checks it holds exactly `m`: every page in use reads back byte for
// byte, the free list is a chain of distinct pages that are not in use, counted right,
// and together with the pages in use it covers every allocated page.
void ExpectState(FaultFS& fs, const Model& m) {
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err) << err.Message();
  const HeaderPage& h = s->Header();
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(h.LastWALPage, 0u);
  EXPECT_EQ(h.TableCount, m.tableCount);
  page::PageBuf buf;
  for (const auto& [id, img] : m.pages) {
    ASSERT_FALSE(s->Handle().ReadPage(id, buf)) << "page " << id;
    ASSERT_TRUE(buf == img) << "page " << id << " differs";
  }
  std::set<uint32_t> free;
  for (uint32_t id = h.FreePageStart; id != 0;) {
    ASSERT_TRUE(id >= 2 && id < h.NextFreePage) << "free-list link " << id;
    ASSERT_TRUE(free.insert(id).second) << "free list loops at " << id;
    ASSERT_EQ(m.pages.count(id), 0u) << "page in use is on the free list: " << id;
    ASSERT_FALSE(s->file().readPageDisk(id, buf));
    for (size_t k = 4; k < buf.size(); k++) ASSERT_EQ(buf[k], 0) << "freed page " << id;
    id = util::LoadBE32(buf, 0);
  }
  EXPECT_EQ(free.size(), h.FreePageCount);
  EXPECT_EQ(free.size() + m.pages.size(), h.NextFreePage - 2) << "pages leaked";
  ASSERT_FALSE(s->Close());
}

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
  int seeds = std::max(1, static_cast<int>(3 * scale()));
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
