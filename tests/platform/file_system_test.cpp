// The POSIX file layer, CRC-32, and the power-cut model of the in-memory test layer.
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/crc32.h"
#include "tests/support/fault_fs.h"

namespace vorn::platform {
namespace {

// A new directory under base; empty when it cannot be made.
std::string TempDir(const std::string& base = "/tmp") {
  std::string tmpl = base + "/vorn_fs_XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

TEST(PosixFileTest, CreatesReadsWritesAndGathers) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  FileSystem& fs = DefaultFileSystem();
  std::string path = dir + "/x.db";
  mode_t old = umask(0);
  auto [f, err] = fs.Open(path);
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::vector<uint8_t> a(5000, 1), b(3000, 2);
  ConstBytes pieces[] = {a, b};
  ASSERT_FALSE(f->WriteVAt(100, pieces, SyncDue::Later));
  EXPECT_EQ(f->Size().first, 8100u);
  std::vector<uint8_t> got(8000);
  ASSERT_FALSE(f->ReadAt(100, got));
  EXPECT_EQ(got[4999], 1);
  EXPECT_EQ(got[5000], 2);
  std::vector<uint8_t> past(10);
  EXPECT_TRUE(f->ReadAt(8095, past) == ErrEOF);
  ASSERT_FALSE(f->Sync());
  ASSERT_FALSE(f->Truncate(50));
  EXPECT_EQ(f->Size().first, 50u);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(f->Close().Errno(), EINVAL);

  auto [missing, merr] = fs.Open(dir + "/no/such/dir/x.db");
  EXPECT_EQ(merr.Errno(), ENOENT);
  ASSERT_FALSE(fs.RemoveAll(dir));
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

// A program that closed its standard streams and writes to one later must not write into
// a file the engine holds: no file of the engine's takes descriptor 0, 1 or 2, each open
// (read-write, read-only, and the second one past the system's cache) in turn. Run in a
// child process, whose descriptors the test may close.
TEST(PosixFileTest, NoFileTakesAStandardDescriptor) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::ReadOnly}) {
    const std::string path = dir + "/x.db";
    {
      auto [f, err] = DefaultFileSystem().Open(path);
      ASSERT_FALSE(err);
      const std::vector<uint8_t> zeros(16384, 0);
      ConstBytes piece[] = {zeros};
      ASSERT_FALSE(f->WriteVAt(0, piece, SyncDue::Next));
      ASSERT_FALSE(f->Sync());
      ASSERT_FALSE(f->Close());
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 0; fd <= 2; fd++) close(fd);
      auto [f, err] = DefaultFileSystem().Open(path, mode);
      if (err) _exit(3);
      for (int fd = 0; fd <= 2; fd++) (void)!write(fd, "stray", 5);
      (void)f->Close();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint8_t> head(16);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, head.data(), head.size(), 0), 16);
    close(fd);
    EXPECT_EQ(head, std::vector<uint8_t>(16, 0)) << (mode == OpenMode::ReadOnly ? "read-only" : "read-write");
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  ASSERT_FALSE(DefaultFileSystem().RemoveAll(dir));
}

// Large aligned runs due at the next sync go past the system's cache where the file system
// allows it: every byte reads back, for a run longer than the copy buffer, over bytes the
// cache held before and past the file's end, and after reopening. (Both ext4 under /tmp
// and tmpfs take O_DIRECT on recent kernels; an older tmpfs refuses it at open, and the
// file writes through the cache.)
TEST(PosixFileTest, LargeRunsReadBackWhereverTheyGo) {
  const std::string tmpfs = "/dev/shm";
  for (const std::string& base : {std::string("/tmp"), tmpfs}) {
    SCOPED_TRACE(base);
    if (access(base.c_str(), W_OK) != 0) continue;
    const std::string dir = TempDir(base);
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/big.db";
    FileSystem& fs = DefaultFileSystem();
    auto [f, err] = fs.Open(path);
    ASSERT_FALSE(err) << err.Message();

    // A run of 9 MiB and three blocks at offset 8192, from memory aligned for O_DIRECT:
    // first in pieces of uneven sizes (copied to be written), then, over it again, in
    // aligned pieces of 4096 bytes (written as they are, more of them than one call takes).
    const uint64_t off = 8192;
    const size_t total = (9u << 20) + 3 * 4096;
    std::unique_ptr<uint8_t, decltype(&std::free)> mem(static_cast<uint8_t*>(std::aligned_alloc(4096, total)),
                                                       &std::free);
    ASSERT_NE(mem, nullptr);
    const std::span<uint8_t> want(mem.get(), total);
    std::vector<uint8_t> got(total);
    for (const bool aligned : {false, true}) {
      SCOPED_TRACE(aligned ? "aligned pieces" : "uneven pieces");
      for (size_t i = 0; i < total; i++) want[i] = static_cast<uint8_t>(i * 7 + i / 4093 + (aligned ? 3 : 0));
      std::vector<ConstBytes> pieces;
      const size_t uneven[] = {16384, 5000, 1, 11383, 0, 4096};
      for (size_t at = 0, k = 0; at < total; k++) {
        size_t len = std::min(aligned ? size_t{4096} : uneven[k % 6], total - at);
        pieces.push_back(ConstBytes(want).subspan(at, len));
        at += len;
      }
      // Half of it over bytes written through the cache first, half past the file's end.
      if (!aligned) {
        ASSERT_FALSE(f->WriteAt(0, std::vector<uint8_t>(off + total / 2, 0xee)));
      }
      ASSERT_FALSE(f->WriteVAt(off, pieces, SyncDue::Next));
      EXPECT_EQ(f->Size().first, off + total);
      ASSERT_FALSE(f->ReadAt(off, got));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }

    // Through the cache again over part of it, and a run at an unaligned offset past it.
    std::vector<uint8_t> patch(300000, 0x5a);
    ASSERT_FALSE(f->WriteAt(off + 4096, std::vector<uint8_t>(1000, 0x11)));
    std::copy_n(std::vector<uint8_t>(1000, 0x11).begin(), 1000, want.begin() + 4096);
    ConstBytes tail[] = {patch};
    ASSERT_FALSE(f->WriteVAt(off + total + 100, tail, SyncDue::Next));
    EXPECT_EQ(f->Size().first, off + total + 100 + patch.size());
    ASSERT_FALSE(f->Sync());
    ASSERT_FALSE(f->Close());

    auto [g, gerr] = fs.Open(path, OpenMode::ReadOnly);
    ASSERT_FALSE(gerr) << gerr.Message();
    ASSERT_FALSE(g->ReadAt(off, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    std::vector<uint8_t> gotTail(patch.size());
    ASSERT_FALSE(g->ReadAt(off + total + 100, gotTail));
    EXPECT_TRUE(gotTail == patch);
    ASSERT_FALSE(g->Close());
    ASSERT_FALSE(fs.RemoveAll(dir));
  }
}

TEST(PlatformTest, Crc32IsTheIeeeChecksumAndTheClockIsUnixNanos) {
  const std::string s = "123456789";
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
  // The bound is 1.6 billion seconds in nanoseconds, so a clock counting in microseconds or
  // milliseconds would fall short of it.
  EXPECT_GT(NowNanos(), int64_t{1'600'000'000} * 1'000'000'000);
}

// Whichever library computes it, the checksum is zlib's crc32(), begun and continued at any
// length and alignment: every checksum already in a file must still match.
TEST(PlatformTest, Crc32AgreesWithZlibAtEveryLengthAndSplit) {
  std::vector<uint8_t> buf(3 * 16384 + 64);
  std::mt19937 rng(11);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  auto zlibOf = [](uLong crc, std::span<const uint8_t> d) {
    return static_cast<uint32_t>(::crc32(crc, d.data(), static_cast<uInt>(d.size())));
  };
  const uLong zero = ::crc32(0L, Z_NULL, 0);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {size_t{1023}, size_t{4096}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{3 * 16384}}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    for (size_t off : {size_t{0}, size_t{1}, size_t{7}, size_t{13}}) {
      const std::span<const uint8_t> d = std::span<const uint8_t>(buf).subspan(off, n);
      const uint32_t want = zlibOf(zero, d);
      ASSERT_EQ(Crc32(d), want) << "length " << n << " at offset " << off;
      const size_t cut = n / 3;
      ASSERT_EQ(Crc32Extend(Crc32(d.first(cut)), d.subspan(cut)), want) << "length " << n << " cut at " << cut;
    }
  }
}

TEST(FaultFSTest, PowerCutKeepsSyncedDataAndDecidesEachUnsyncedUnit) {
  using test::FaultFS;
  std::vector<uint8_t> page(16384, 7), old(16384, 1);
  // What survives of one unsynced 16 KiB write over synced data, unit by unit.
  std::set<std::vector<bool>> seen;
  for (uint64_t seed = 0; seed < 64; seed++) {
    FaultFS fs;
    auto [f, err] = fs.Open("/p");
    ASSERT_FALSE(err);
    // Without this the cut would take the whole file, synced data included.
    ASSERT_FALSE(fs.SyncDir("/p"));
    ASSERT_FALSE(f->WriteAt(0, old));
    // The ones are durable from here on, so a unit lost from the next write shows 1 again.
    ASSERT_FALSE(f->Sync());
    ASSERT_FALSE(f->WriteAt(0, page));
    fs.PowerCut(seed);
    std::vector<uint8_t> c = fs.Contents("/p");
    ASSERT_EQ(c.size(), 16384u);
    std::vector<bool> kept;
    for (size_t u = 0; u < 4; u++) {
      bool all7 =
          std::all_of(c.begin() + u * 4096, c.begin() + (u + 1) * 4096, [](uint8_t x) { return x == 7; });
      bool all1 =
          std::all_of(c.begin() + u * 4096, c.begin() + (u + 1) * 4096, [](uint8_t x) { return x == 1; });
      ASSERT_TRUE(all7 || all1) << "a 4 KiB unit is never torn";
      kept.push_back(all7);
    }
    seen.insert(kept);
    FaultFS again;  // the same seed decides the same way
    auto [g, gerr] = again.Open("/p");
    ASSERT_FALSE(again.SyncDir("/p"));
    ASSERT_FALSE(g->WriteAt(0, old));
    ASSERT_FALSE(g->Sync());
    ASSERT_FALSE(g->WriteAt(0, page));
    again.PowerCut(seed);
    EXPECT_TRUE(again.Contents("/p") == c);
  }
  // Four units allow 2^4 = 16 outcomes; a model that kept or dropped the write whole would show
  // only two.
  EXPECT_GT(seen.size(), 8u) << "page writes tear into many subsets of their units";
}

TEST(FaultFSTest, InjectedFailuresAndFreeze) {
  using test::FaultFS;
  FaultFS fs;
  auto [f, err] = fs.Open("/p");
  std::vector<uint8_t> d(10, 1);
  // The count starts at this call and the failure happens once: the first write passes, the second
  // fails, the third passes.
  fs.FailWrite(2);
  EXPECT_FALSE(f->WriteAt(0, d));
  EXPECT_EQ(f->WriteAt(0, d).Errno(), EIO);
  EXPECT_FALSE(f->WriteAt(0, d));
  fs.FailSync(1);
  EXPECT_EQ(f->Sync().Errno(), EIO);
  fs.FailRead(1);
  EXPECT_EQ(f->ReadAt(0, d).Errno(), EIO);
  EXPECT_FALSE(f->ReadAt(0, d));
  // One more operation succeeds, then the file system freezes and every later call here gets EIO.
  fs.CrashAfter(1);
  EXPECT_FALSE(f->WriteAt(20, d));
  EXPECT_EQ(f->Sync().Errno(), EIO);
  EXPECT_TRUE(fs.Frozen());
  EXPECT_EQ(f->WriteAt(0, d).Errno(), EIO);
  // One Sync was made to fail and the other came after the freeze, so no write became durable.
  fs.PowerCut(0, FaultFS::Cut::DropAll);
  EXPECT_EQ(fs.Contents("/p").size(), 0u) << "nothing was ever synced";
}

}  // namespace
}  // namespace vorn::platform
