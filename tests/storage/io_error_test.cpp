// I/O errors at each write and each sync of a commit: the error reaches the caller, the
// file keeps a committed state, and a retry commits the same changes.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/page_compare.h"
#include "tests/storage/store_model.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using namespace storetest;  // NOLINT

// A committed state 1 in the file and the changes of state 2 pending in `s`.
struct TwoStates {
  FaultFS fs;
  std::unique_ptr<PageStore> s;
  Model m1, m2;

  explicit TwoStates(uint32_t checkpointLogPages = CheckpointLogPages) {
    auto [st, err] = PageStore::Open(kPath, {&fs, DefaultBufferPoolCapacity, checkpointLogPages});
    EXPECT_FALSE(err);
    s = std::move(st);
    Workload w(3);
    w.Round(*s, m1, 12);
    EXPECT_FALSE(s->Commit());
    m2 = m1;
    w.Round(*s, m2, 12);
  }
};

enum class Fail { Write, Sync };

// The state a power cut now leaves, keeping every pending write or none: 1 or 2.
uint32_t StateAfterCut(FaultFS& fs, FaultFS::Cut cut, const Model& m1, const Model& m2) {
  std::unique_ptr<FaultFS> copy = fs.Fork();
  copy->PowerCut(0, cut);
  auto [s, err] = PageStore::Open(kPath, {copy.get()});
  EXPECT_FALSE(err) << err.Message();
  if (err) return 0;
  const uint32_t got = s->Header().TableCount;
  EXPECT_TRUE(got == 1 || got == 2) << got;
  EXPECT_FALSE(s->Close());
  ExpectState(*copy, got == 1 ? m1 : m2);
  return got;
}

// Every write and every sync of a commit fails in turn, in a commit that goes home at the
// next commit's sync and in one checkpointed at once. What the commit reports is what a
// power cut keeps: an error before its commit point leaves state 1 (or, for the commit
// point's own sync, either state: the slot may have reached the device), while a failure
// after it, in a home write or in the checkpoint, is no failure of the commit: it is
// durable, reported so, and the next commit or Close finishes its writes.
TEST(IOErrorTest, EachWriteAndSyncOfACommitFailsInTurn) {
  for (uint32_t checkpoint : {CheckpointLogPages, 1u}) {
    for (Fail kind : {Fail::Write, Fail::Sync}) {
      int pastCommitPoint = 0;
      for (int n = 1;; n++) {
        SCOPED_TRACE((kind == Fail::Write ? "write " : "sync ") + std::to_string(n) +
                     (checkpoint == 1 ? ", checkpointed" : ""));
        TwoStates t(checkpoint);
        const int64_t before = kind == Fail::Write ? t.fs.writes : t.fs.syncs;
        kind == Fail::Write ? t.fs.FailWrite(n) : t.fs.FailSync(n);
        Error err = t.s->Commit();
        const bool failed = (kind == Fail::Write ? t.fs.failWrite_ : t.fs.failSync_) == 0;
        if (!failed) {
          // n is past the commit's last operation of this kind.
          ASSERT_FALSE(err) << err.Message();
          EXPECT_EQ((kind == Fail::Write ? t.fs.writes : t.fs.syncs) - before, n - 1);
          EXPECT_GT(n, 1);
          break;
        }
        // Nothing was dropped: the pages still read as changed.
        page::PageBuf buf;
        for (const auto& [id, img] : t.m2.pages) {
          ASSERT_FALSE(t.s->Handle().ReadPage(id, buf));
          ASSERT_TRUE(test::SameImage(buf, img)) << "page " << id;
        }
        if (err) {
          EXPECT_EQ(err.Errno(), EIO);
          const bool commitPointSync = kind == Fail::Sync && n == 1;
          for (auto cut : {FaultFS::Cut::KeepAll, FaultFS::Cut::DropAll}) {
            const uint32_t got = StateAfterCut(t.fs, cut, t.m1, t.m2);
            if (!commitPointSync) {
              EXPECT_EQ(got, 1u) << "a commit reported failed survived the power cut";
            }
          }
        } else {
          pastCommitPoint++;
          for (auto cut : {FaultFS::Cut::KeepAll, FaultFS::Cut::DropAll}) {
            EXPECT_EQ(StateAfterCut(t.fs, cut, t.m1, t.m2), 2u) << "a commit reported durable was lost";
          }
        }
        // The retry (or the next commit) commits the same changes, and Close settles them.
        ASSERT_FALSE(t.s->Commit());
        ASSERT_FALSE(t.s->Close());
        ExpectState(t.fs, t.m2);
        if (HasFatalFailure()) return;
      }
      // The home writes follow every commit point; a checkpoint's syncs follow it too.
      if (kind == Fail::Write || checkpoint == 1) {
        EXPECT_GT(pastCommitPoint, 0);
      }
    }
  }
}

// Writes a commit owes at Close, owed by a commit before it or by the Close's own commit:
// Close tries them once more and settles the file (a slot naming no log) only when none is
// owed; when they fail again it says so and the file keeps its log, which the next open
// replays. A power cut anywhere in the Close keeps every commit that was reported durable.
TEST(IOErrorTest, CloseFinishesTheWritesACommitOwes) {
  // How many writes a commit of state 2 makes: its last one is an image going home.
  int64_t commitWrites = 0;
  {
    TwoStates probe;
    const int64_t w0 = probe.fs.writes;
    ASSERT_FALSE(probe.s->Commit());
    commitWrites = probe.fs.writes - w0;
  }
  for (bool ownCommit : {false, true}) {
    for (int64_t crash = -1;; crash++) {  // -1: no power cut
      SCOPED_TRACE((ownCommit ? "owed by the Close's commit" : "owed by a commit before") +
                   std::string(", crash after ") + std::to_string(crash));
      ASSERT_LT(crash, 100);
      TwoStates t;
      t.fs.FailWrite(static_cast<int>(commitWrites));
      if (!ownCommit) {
        ASSERT_FALSE(t.s->Commit());
        ASSERT_EQ(t.fs.failWrite_, 0);  // its last write did fail
      }
      if (crash >= 0) t.fs.CrashAfter(crash);
      Error err = t.s->Close();
      const bool closed = !err && !t.fs.Frozen();
      if (crash < 0) {
        EXPECT_FALSE(err) << err.Message();  // the second try goes through
        ASSERT_EQ(t.fs.failWrite_, 0);
        ExpectState(t.fs, t.m2);
        continue;
      }
      for (auto cut : {FaultFS::Cut::DropAll, FaultFS::Cut::KeepAll, FaultFS::Cut::Random}) {
        const uint32_t got = StateAfterCut(t.fs, cut, t.m1, t.m2);
        if (!ownCommit || closed) {
          EXPECT_EQ(got, 2u) << "a commit reported durable was lost";
        }
      }
      if (closed || HasFatalFailure()) break;
    }
  }
}

// A file whose header names a durable log: a read that fails while recovery checks or
// reads the log fails the open and leaves the log in place, never taken for a torn one.
// A sync that fails may lose the writes made since the last good one: a system's cache can
// take writes that failed to reach the device as written, and no later sync writes them
// again. The last commit's images went home after its commit point, so the next commit
// point's failed sync takes them; the commits after it then reuse that commit's slot and
// log region, the only other place its images were. Cut after those commits, the file must
// still hold the last state.
TEST(IOErrorTest, ASyncThatLosesItsWritesLosesNoCommit) {
  FaultFS fs;
  auto [st, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err) << err.Message();
  std::unique_ptr<PageStore> s = std::move(st);
  Model m;
  Workload w(5);
  w.Round(*s, m, 12);
  ASSERT_FALSE(s->Commit());  // new pages: home before the commit point
  w.Round(*s, m, 12);
  ASSERT_FALSE(s->Commit());  // rewrites among them: logged, home after the commit point
  fs.failedSyncLosesWrites = true;
  w.Round(*s, m, 12);
  fs.FailSync(1);  // the commit point's
  Error cerr = s->Commit();
  ASSERT_EQ(cerr.Errno(), EIO) << cerr.Message();
  // The power goes after the retry, or after any of the commits that turn both slots and
  // their log regions over.
  auto cutNow = [&](const char* when) {
    SCOPED_TRACE(when);
    std::unique_ptr<FaultFS> cut = fs.Fork();
    cut->PowerCut(1, FaultFS::Cut::DropAll);
    ExpectState(*cut, m);
  };
  ASSERT_FALSE(s->Commit());  // the retry
  cutNow("after the retry");
  for (int i = 0; i < 3; i++) {
    w.Round(*s, m, 12);
    ASSERT_FALSE(s->Commit());
    cutNow(("after commit " + std::to_string(i + 1) + " past the retry").c_str());
  }
  ASSERT_FALSE(s->Close());
  ExpectState(fs, m);
}

// The same loss across an open. A sync that fails after a slot was written (a commit point,
// a checkpoint's clean slot, Close's first clean slot) may leave that slot readable in the
// system's cache though the device never gets it. The next open must not take it: its next
// commit would write the other slot, the one that holds the last durable state, and a power
// cut in that commit would leave neither (or a later commit, reported durable, built on
// pages the device lost).
TEST(IOErrorTest, AnOpenAfterASyncThatLostASlotKeepsTheDurableState) {
  struct Case {
    const char* what;
    uint32_t checkpoint;  // StoreOptions::checkpointLogPages
    bool commitFirst;     // state 2 committed before the failing call
    bool close;           // the failing call: Close, else Commit
    int sync;             // its failing sync
  };
  const Case cases[] = {
      {"the Close's commit point", CheckpointLogPages, false, true, 1},
      {"a checkpoint's clean slot", 1, false, false, 3},
      {"the Close's first clean slot", CheckpointLogPages, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoStates t(c.checkpoint);
    if (c.commitFirst) {
      ASSERT_FALSE(t.s->Commit());
    }
    t.fs.failedSyncLosesWrites = true;
    t.fs.FailSync(c.sync);
    // Close reports the failure; a checkpoint's does not fail its durable commit.
    const Error ferr = c.close ? t.s->Close() : t.s->Commit();
    EXPECT_EQ(static_cast<bool>(ferr), c.close) << ferr.Message();
    ASSERT_EQ(t.fs.failSync_, 0) << "the sync did not fail";
    t.s.reset();  // the process ends
    t.fs.failedSyncLosesWrites = false;
    // The next process: an open, a commit of state 3, and a power cut anywhere in it.
    Model before, after;
    for (int64_t crash = 0;; crash++) {
      SCOPED_TRACE("crash after " + std::to_string(crash));
      ASSERT_LT(crash, 200);
      std::unique_ptr<FaultFS> fs = t.fs.Fork();
      auto [s, err] = PageStore::Open(kPath, {fs.get()});
      ASSERT_FALSE(err) << err.Message();
      before = s->Header().TableCount == 2 ? t.m2 : t.m1;
      after = before;
      Workload w(9);
      w.Round(*s, after, 12);
      after.tableCount = 3;
      s->Header().TableCount = 3;
      fs->CrashAfter(crash);
      const bool committed = !s->Commit() && !fs->Frozen();
      const uint64_t pending = fs->PendingWrites();
      for (uint64_t keep = 0; keep <= pending + 3; keep++) {
        std::unique_ptr<FaultFS> copy = fs->Fork();
        if (keep <= pending) {
          copy->PowerCut(0, FaultFS::Cut::KeepNewest, keep);
        } else {
          copy->PowerCut(keep, FaultFS::Cut::RandomSectors);
        }
        auto [r, rerr] = PageStore::Open(kPath, {copy.get()});
        ASSERT_FALSE(rerr) << "keep " << keep << ": " << rerr.Message();
        const uint32_t got = r->Header().TableCount;
        ASSERT_FALSE(r->Close());
        ASSERT_TRUE(got == before.tableCount || got == 3) << got;
        ExpectState(*copy, got == 3 ? after : before);
        if (HasFatalFailure()) return;
      }
      if (committed) break;
    }
  }
}

TEST(IOErrorTest, ReadErrorsDuringRecoveryKeepTheCommit) {
  // The power goes right after the commit point: the log is written and named, nothing
  // home. (The first crash point at which the commit reports success.)
  std::unique_ptr<TwoStates> pt;
  for (int64_t crash = 0;; crash++) {
    ASSERT_LT(crash, 100);
    pt = std::make_unique<TwoStates>();
    pt->fs.CrashAfter(crash);
    if (!pt->s->Commit()) break;
  }
  TwoStates& t = *pt;
  FaultFS copy;
  copy.SetContents(kPath, t.fs.Contents(kPath));
  for (int n = 1;; n++) {
    ASSERT_LT(n, 200) << "the open never succeeded";
    SCOPED_TRACE("read " + std::to_string(n));
    copy.FailRead(n);
    auto [s, err] = PageStore::Open(kPath, {&copy});
    if (!err) {
      copy.FailRead(0);
      ASSERT_FALSE(s->Close());
      EXPECT_GT(n, 2) << "recovery reads the header and the log";
      break;
    }
    EXPECT_EQ(err.Errno(), EIO) << err.Message();
  }
  ExpectState(copy, t.m2);
}

TEST(IOErrorTest, CloseWhoseCommitFailsLeavesTheCommittedState) {
  TwoStates t;
  t.fs.FailWrite(1);
  Error err = t.s->Close();
  EXPECT_EQ(err.Errno(), EIO);
  ExpectState(t.fs, t.m1);
}

TEST(IOErrorTest, FailedReadOnOpenIsReported) {
  TwoStates t;
  ASSERT_FALSE(t.s->Close());
  t.fs.FailRead(1);
  auto [s, err] = PageStore::Open(kPath, {&t.fs});
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Errno(), EIO);
}

// The open that creates the file fails before the file's name is durable: at the header's
// write, at its sync, or at the directory's sync. The next open, which finds the file there
// (empty, or holding that one header), must make the name durable before any commit is
// reported durable: a power cut after that commit keeps the file and the commit.
TEST(IOErrorTest, NameOfAFileWhoseCreatingOpenFailedIsMadeDurable) {
  struct Case {
    const char* what;
    bool write;  // fail the n-th write, else the n-th sync
    int n;
  };
  const Case cases[] = {{"header write", true, 1}, {"header sync", false, 1}, {"directory sync", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFS fs;
    c.write ? fs.FailWrite(c.n) : fs.FailSync(c.n);
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_TRUE(err);
      ASSERT_EQ(err.Errno(), EIO) << err.Message();
    }
    ASSERT_TRUE(fs.Exists(kPath));
    Model m;
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(err) << err.Message();
      Workload w(5);
      w.Round(*s, m, 6);
      ASSERT_FALSE(s->Commit());
      // The power goes before the file is closed.
      fs.PowerCut(1, FaultFS::Cut::DropAll);
    }
    if (!fs.Exists(kPath)) {
      ADD_FAILURE() << "a committed file vanished";
      continue;
    }
    ExpectState(fs, m);
  }
}

}  // namespace
}  // namespace vorn::core
