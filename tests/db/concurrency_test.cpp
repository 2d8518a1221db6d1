// Several threads on one database: writers, scanners, committers, transactions and a
// Close from another thread while they run. Run under ThreadSanitizer too (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/db_impl.h"
#include "tests/support/fault_fs.h"
#include "vorn/db.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// One table is shared by two inserting threads, a scanning thread and a thread that rolls back
// transactions and commits, while the main thread closes the database under them. Workers accept
// ErrClosed and report other errors they check. After the joins, the row count held in memory is
// compared with what a reopened file says.
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};

TEST(DBConcurrency, MixedWorkAndACloseFromAnotherThread) {
  test::FaultFS fs;
  Options o;
  o.fs = &fs;
  // The short timer and the low threshold both make commits start on their own between the
  // threads' calls.
  o.autoCommitDelay = 1ms;
  o.dirtyThreshold = 16;
  // Not structured bindings: the threads' lambdas refer to both (clang 14).
  auto opened = DB::Open("/db/c.vorn", o);
  ASSERT_FALSE(opened.second);
  std::unique_ptr<DB>& db = opened.first;
  auto created = db->CreateTable("T", kFields);
  ASSERT_FALSE(created.second);
  Table* t = created.first;
  ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("v", IndexTypeBTree, {1}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int w = 0; w < 2; w++) {
    th.emplace_back([&, w] {
      for (uint64_t i = 0; !stop; i++) {
        // Two interleaved sequences keep the writers' timestamps apart: at i = 3, writer 0 inserts
        // 6 and writer 1 inserts 7.
        auto [id, e] = t->InsertRow({{"TS", i * 2 + w}, {"V", int32_t(i % 50)}});
        if (e && e != ErrClosed) ADD_FAILURE() << e.Message();
        if (e) return;
      }
    });
  }
  th.emplace_back([&] {
    while (!stop) {
      auto s = t->Scan("v").From(int32_t{10}).To(int32_t{20});
      for (const RowView& r : s) (void)r.Int(1);
      // The loop itself reports no error, so a scan cut short by the close shows only here.
      if (s.Err() && s.Err() != ErrClosed) ADD_FAILURE() << s.Err().Message();
      auto [n, cerr] = t->Count("ts");
      if (cerr && cerr != ErrClosed) ADD_FAILURE() << cerr.Message();
      (void)t->TotalRows();
      (void)t->Indexes();
    }
  });
  th.emplace_back([&] {
    while (!stop) {
      auto [tx, berr] = db->Begin();
      if (berr == ErrClosed) return;
      if (berr) continue;
      (void)t->InsertRow({{"TS", uint64_t{1} << 40}, {"V", int32_t{7}}});
      if (Error e = tx.Rollback(); e && e != ErrClosed) ADD_FAILURE() << e.Message();
      if (Error e = db->Commit(); e && e != ErrClosed && e != ErrTransactionOpen) ADD_FAILURE() << e.Message();
    }
  });
  std::this_thread::sleep_for(200ms);
  // Close comes before stop is set, so the workers are still calling in when the handle closes.
  EXPECT_FALSE(db->Close());
  stop = true;
  for (auto& x : th) x.join();
  // Read after the joins, when no writer can change it, and before the reset, while t is still
  // valid.
  const uint64_t rows = t->TotalRows();
  db.reset();
  Options ro;
  ro.fs = &fs;
  auto [again, aerr] = DB::Open("/db/c.vorn", ro);
  ASSERT_FALSE(aerr);
  Table* at = again->GetTable("T");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->TotalRows(), rows);
  auto [n, cerr] = at->Count("ts");
  EXPECT_FALSE(cerr);
  EXPECT_EQ(n, rows);
  auto [report, kerr] = again->Check();
  EXPECT_FALSE(kerr);
  EXPECT_TRUE(report.ok());
}

}  // namespace
}  // namespace vorn
