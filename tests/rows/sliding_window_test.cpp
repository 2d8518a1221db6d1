// A table trimmed as fast as it grows: insert the newest rows, delete the oldest, ten times
// the window turned over. The file stays within 1.2 times its size after the first full
// window, whether rows go one by one or by retention deletes, and every index still finds
// exactly the window's rows; the whole-file check finds nothing wrong.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "index/time_handler.h"
#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

struct Case {
  const char* name;
  std::vector<IndexDef> defs;
  bool retention;  // trim by DeleteBefore every 500 rows instead of row by row
};

class SlidingWindow : public TableDB {
 protected:
  uint64_t FileSize() {
    Reopen();  // Close gives back the log area past the last allocated page
    return std::filesystem::file_size(path_);
  }
  void Run(const std::vector<Case>& cases);
};

TEST_F(SlidingWindow, FileKeepsItsSize) {
  Run({
      {"time, row by row", {kTime}, false},
      {"time, retention", {kTime}, true},
      {"time and composite, retention", {kTime, kCompose}, true},
  });
}

// The secondary B+tree frees the leaves it empties; without that the file grows 3.6 times.
TEST_F(SlidingWindow, FileKeepsItsSizeWithASecondaryTree) {
  Run({{"time and secondary tree, row by row", {kTime, kStr}, false}, {"with retention", {kTime, kStr}, true}});
}

// Rows held by a primary index (dense data pages under the primary tree), deleted through it.
TEST_F(SlidingWindow, FileKeepsItsSizeUnderAPrimaryIndex) {
  Run({{"primary and secondary tree, row by row", {kPrimary, kStr}, false}});
}

void SlidingWindow::Run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (T() != nullptr) {
      ASSERT_FALSE(db_->Close());
      db_.reset();
      std::filesystem::remove(path_);
      Open();
    }
    MakeTable(c.defs);
    const uint64_t window = 3000;
    std::deque<uint64_t> live;  // timestamps, oldest first
    uint64_t afterFirst = 0;
    const IndexDef& hold = c.defs[0];  // the index that holds the rows, deleted through
    for (uint64_t i = 1; i <= window * 11; i++) {
      const uint64_t ts = i * 10;
      Insert({ts, "n" + std::to_string(i), static_cast<int16_t>(i % 1000), static_cast<int32_t>(i)});
      live.push_back(ts);
      if (!c.retention) {
        if (live.size() > window) {
          ASSERT_FALSE(T()->DeleteRow(hold.name, Key64(live.front())));
          live.pop_front();
        }
      } else if (i % 500 == 0 && live.size() > window) {
        const uint64_t cut = live[live.size() - window];
        auto [gone, err] = T()->DeleteBefore(kTime.name, cut);
        ASSERT_FALSE(err) << err.Message();
        ASSERT_EQ(gone, live.size() - window);
        live.erase(live.begin(), live.end() - static_cast<long>(window));
      }
      if (i % 5000 == 0) {
        ASSERT_FALSE(db_->Commit());
      }
      if (i == window * 2) afterFirst = FileSize();
    }
    const uint64_t end = FileSize();
    EXPECT_LE(static_cast<double>(end), 1.2 * static_cast<double>(afterFirst)) << afterFirst << " -> " << end;
    EXPECT_EQ(T()->TotalRows(), window);
    if (hold.kind == IndexTypeTime) {
      core::Router& r = TableImpl::Of(*T()).router;
      index::TimeChainReport rep = index::CheckTimeChain(r.Handle(), r.FindIndex(kTime.name)->EntryPage);
      EXPECT_FALSE(rep.err) << rep.err.Message();
      EXPECT_EQ(rep.rows, window);
      EXPECT_EQ(rep.emptyDataPages, 0u);
    }
    for (uint64_t ts : {live.front(), live.back(), live.front() - 10}) {
      auto [vals, err] = T()->SearchByIndex(hold.name, Key64(ts));
      EXPECT_EQ(err, ts >= live.front() ? Error() : ErrFieldNotFound) << ts;
    }
    auto [report, cerr] = db_->Check();
    ASSERT_FALSE(cerr) << cerr.Message();
    for (const CheckProblem& p : report.problems) ADD_FAILURE() << p.Text();
    EXPECT_EQ(report.rows, window);
  }
}

}  // namespace
}  // namespace vorn::test
