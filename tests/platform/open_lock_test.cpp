// Opening files: the lock each mode takes, read-only opens, whether an open created the
// file, and syncing a directory entry. The POSIX file system and the in-memory one of the
// tests must agree, so every case runs on both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/fault_fs.h"

namespace vorn::platform {
namespace {

// Each call makes a new directory, so a POSIX test meets no file or lock left by another. The
// result is empty when mkdtemp fails.
std::string TempDir() {
  char tmpl[] = "/tmp/vorn_lock_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// One file system under test, with a directory for its files.
struct Env {
  const char* name;
  // SetUp calls this for each test, so an in-memory file system starts without files or locks.
  std::function<std::unique_ptr<FileSystem>()> make;  // nullptr: the POSIX one
};

// Runs every TEST_P body once per Env. The bodies go through fs() and path() alone, which keeps
// them unaware of the file system behind them; a case that needs something only one of the two
// offers does not belong here.
class OpenTest : public ::testing::TestWithParam<Env> {
 protected:
  void SetUp() override {
    if (GetParam().make) {
      owned_ = GetParam().make();
      fs_ = owned_.get();
      // Only a path prefix: nothing creates this directory, and FaultFS opens files under it all
      // the same.
      dir_ = "/d";
    } else {
      fs_ = &DefaultFileSystem();
      dir_ = TempDir();
      ASSERT_FALSE(dir_.empty());
    }
  }
  void TearDown() override {
    // A null owned_ marks the POSIX run, the only one that leaves a directory on disk.
    if (!owned_) (void)fs_->RemoveAll(dir_);
  }

  FileSystem& fs() { return *fs_; }
  std::string path() const { return dir_ + "/x.db"; }

 private:
  std::unique_ptr<FileSystem> owned_;
  // Points into owned_ or at the process-wide default, and owns neither.
  FileSystem* fs_ = nullptr;
  std::string dir_;
};

TEST_P(OpenTest, ConflictingOpensFailAtOnceUntilTheHolderLetsGo) {
  using M = OpenMode;
  struct Case {
    M first, second;
    bool conflict;
  };
  const Case cases[] = {
      {M::ReadWrite, M::ReadWrite, true},
      {M::ReadWrite, M::ReadOnly, true},
      {M::ReadOnly, M::ReadWrite, true},
      {M::ReadOnly, M::ReadOnly, false},
  };
  {
    // The handle dies with this block and its ReadWrite lock with it; held any longer, it would
    // make the first open of every case fail.
    auto [f, err] = fs().Open(path());  // the file exists for the read-only opens
    ASSERT_FALSE(err) << err.Message();
  }
  for (const Case& c : cases) {
    for (bool byClose : {true, false}) {
      SCOPED_TRACE(std::to_string(int(c.first)) + " then " + std::to_string(int(c.second)) +
                   (byClose ? ", released by Close" : ", released by destruction"));
      auto [a, aerr] = fs().Open(path(), c.first);
      ASSERT_FALSE(aerr) << aerr.Message();
      auto [b, berr] = fs().Open(path(), c.second);
      if (!c.conflict) {
        ASSERT_FALSE(berr) << berr.Message();
        // Leaving the iteration destroys both handles, so the next one starts with the file
        // unlocked.
        continue;
      }
      EXPECT_TRUE(berr == ErrLocked) << berr.Message();
      EXPECT_EQ(b, nullptr);
      if (byClose) {
        ASSERT_FALSE(a->Close());
      } else {
        a.reset();
      }
      // The second mode is tried again after the release, which shows that the earlier refusal
      // came from the holder and left no lock of its own behind.
      auto [again, gerr] = fs().Open(path(), c.second);
      EXPECT_FALSE(gerr) << "the lock outlived its file: " << gerr.Message();
    }
  }
}

TEST_P(OpenTest, ReadOnlyNeverCreatesNorWrites) {
  // Starts as true so that the false expected below proves Open sets the flag even when it fails.
  bool created = true;
  auto [none, nerr] = fs().Open(path(), OpenMode::ReadOnly, &created);
  EXPECT_EQ(nerr.Errno(), ENOENT);
  EXPECT_FALSE(created);
  auto [probe, perr] = fs().Open(path(), OpenMode::ReadOnly);
  EXPECT_EQ(perr.Errno(), ENOENT) << "the refused open created the file";

  {
    auto [w, werr] = fs().Open(path(), OpenMode::ReadWrite, &created);
    ASSERT_FALSE(werr);
    EXPECT_TRUE(created);
    std::vector<uint8_t> data(100, 9);
    ASSERT_FALSE(w->WriteAt(0, data));
    ASSERT_FALSE(w->Sync());
  }
  auto [w2, w2err] = fs().Open(path(), OpenMode::ReadWrite, &created);
  ASSERT_FALSE(w2err);
  EXPECT_FALSE(created) << "an existing file is not created";
  // The read-only open below would get ErrLocked while this ReadWrite handle lives.
  w2.reset();

  auto [r, rerr] = fs().Open(path(), OpenMode::ReadOnly, &created);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_FALSE(created);
  std::vector<uint8_t> got(100);
  ASSERT_FALSE(r->ReadAt(0, got));
  EXPECT_EQ(got[99], 9);
  EXPECT_EQ(r->WriteAt(0, got).Errno(), EBADF);
  EXPECT_EQ(r->Truncate(0).Errno(), EBADF);
  // Still the 100 bytes written above, so the refused Truncate(0) changed nothing.
  EXPECT_EQ(r->Size().first, 100u);
}

TEST_P(OpenTest, SyncDirNeedsAnExistingEntry) {
  auto [f, err] = fs().Open(path());
  ASSERT_FALSE(err);
  EXPECT_FALSE(fs().SyncDir(path()));
  // Here the parent directory is missing as well as the file: x.db exists, x.db.missing does not.
  EXPECT_EQ(fs().SyncDir(path() + ".missing/y.db").Errno(), ENOENT);
}

// The null make selects the POSIX branch in SetUp. The last argument names the instances after
// Env::name, which must be unique and made of letters and digits for gtest to accept it.
INSTANTIATE_TEST_SUITE_P(FileSystems, OpenTest,
                         ::testing::Values(Env{"Posix", nullptr},
                                           Env{"FaultFS", [] { return std::make_unique<test::FaultFS>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock holds across processes too: a child cannot open what the parent holds.
TEST(PosixLockTest, AnotherProcessIsLockedOut) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/x.db";
  // Only the POSIX layer can show this: a forked child would get its own copy of an in-memory file
  // system, locks included.
  FileSystem& fs = DefaultFileSystem();
  struct Case {
    OpenMode parent, child;
    int want;  // the child's exit code: 0 opened, 1 locked, 2 other error
  };
  // The order matters: the ReadWrite parent comes first and creates the file that the later
  // ReadOnly parents open.
  const Case cases[] = {{OpenMode::ReadWrite, OpenMode::ReadOnly, 1},
                        {OpenMode::ReadOnly, OpenMode::ReadWrite, 1},
                        {OpenMode::ReadOnly, OpenMode::ReadOnly, 0}};
  for (const Case& c : cases) {
    auto [f, err] = fs.Open(path, c.parent);
    ASSERT_FALSE(err) << err.Message();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto [g, gerr] = fs.Open(path, c.child);
      // The child reports through its exit code and leaves by _exit, so it neither returns into
      // gtest to run the remaining tests a second time nor flushes output buffers copied from the
      // parent.
      _exit(!gerr ? 0 : gerr == ErrLocked ? 1 : 2);
    }
    int status = 0;
    // The parent's f stays open across this wait, so its lock is held for the child's whole
    // attempt.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want) << int(c.parent) << " then " << int(c.child);
  }
  ASSERT_FALSE(fs.RemoveAll(dir));
}

}  // namespace
}  // namespace vorn::platform
