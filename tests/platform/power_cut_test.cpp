// The power-cut modes of the in-memory file system: each leaves exactly the image it
// promises, counted the way PendingWrites and PendingUnits count; and a file whose
// directory entry was never synced does not survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fault_fs.h"

namespace vorn::test {
namespace {

using Cut = FaultFS::Cut;
constexpr size_t kUnit = 4096;

// One letter per 4 KiB unit of the file: the byte the unit is filled with ('?' when mixed).
std::string Units(const std::vector<uint8_t>& c) {
  std::string out;
  for (size_t u = 0; u < c.size(); u += kUnit) {
    const size_t end = std::min(c.size(), u + kUnit);
    const bool same = std::all_of(c.begin() + u, c.begin() + end, [&](uint8_t x) { return x == c[u]; });
    out += same ? static_cast<char>(c[u]) : '?';
  }
  return out;
}

std::vector<uint8_t> Fill(char letter, size_t units) { return std::vector<uint8_t>(units * kUnit, letter); }

// "/f" holds "ooo" durably; since the sync: AA over units 0-1, B over unit 2, C appended.
void Workload(FaultFS& fs) {
  auto [f, err] = fs.Open("/f");
  ASSERT_FALSE(err);
  ASSERT_FALSE(fs.SyncDir("/f"));
  ASSERT_FALSE(f->WriteAt(0, Fill('o', 3)));
  ASSERT_FALSE(f->Sync());
  ASSERT_FALSE(f->WriteAt(0, Fill('A', 2)));
  ASSERT_FALSE(f->WriteAt(2 * kUnit, Fill('B', 1)));
  ASSERT_FALSE(f->WriteAt(3 * kUnit, Fill('C', 1)));
}

TEST(PowerCutTest, EachModeLeavesTheImageItPromises) {
  struct Case {
    Cut mode;
    uint64_t arg;
    const char* image;
  };
  const Case cases[] = {
      {Cut::KeepAll, 0, "AABC"},    {Cut::DropAll, 0, "ooo"},
      // The newest k writes survive whole, every earlier one is lost.
      {Cut::KeepNewest, 0, "ooo"},  {Cut::KeepNewest, 1, "oooC"},   {Cut::KeepNewest, 2, "ooBC"},
      {Cut::KeepNewest, 3, "AABC"}, {Cut::KeepNewest, 9, "AABC"},
      // Exactly the i-th unit is lost; a lost append leaves the file short.
      {Cut::DropOneUnit, 0, "oABC"}, {Cut::DropOneUnit, 1, "AoBC"}, {Cut::DropOneUnit, 2, "AAoC"},
      {Cut::DropOneUnit, 3, "AAB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(int(c.mode)) + " arg " + std::to_string(c.arg));
    FaultFS fs;
    Workload(fs);
    ASSERT_EQ(fs.PendingWrites(), 3u);
    ASSERT_EQ(fs.PendingUnits(), 4u);
    fs.PowerCut(1, c.mode, c.arg);
    EXPECT_EQ(Units(fs.Contents("/f")), c.image);
    EXPECT_EQ(fs.PendingWrites(), 0u);
  }
}

// Writes and units are counted over every file: KeepNewest by time across files,
// DropOneUnit file by file in path order.
TEST(PowerCutTest, ModesCountAcrossFiles) {
  struct Case {
    Cut mode;
    uint64_t arg;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {Cut::KeepNewest, 1, "", "ooY"},   // "/b" was written last
      {Cut::KeepNewest, 2, "X", "ooY"},
      {Cut::DropOneUnit, 0, "", "XXY"},  // "/a" comes first
      {Cut::DropOneUnit, 1, "X", "oXY"},
      {Cut::DropOneUnit, 2, "X", "XoY"},
      {Cut::DropOneUnit, 3, "X", "XX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(int(c.mode)) + " arg " + std::to_string(c.arg));
    FaultFS fs;
    auto [a, aerr] = fs.Open("/a");
    auto [b, berr] = fs.Open("/b");
    ASSERT_FALSE(aerr || berr);
    ASSERT_FALSE(fs.SyncDir("/a") || fs.SyncDir("/b"));
    ASSERT_FALSE(b->WriteAt(0, Fill('X', 2)));  // units 1 and 2, the oldest write
    ASSERT_FALSE(a->WriteAt(0, Fill('X', 1)));  // unit 0
    ASSERT_FALSE(b->WriteAt(2 * kUnit, Fill('Y', 1)));
    ASSERT_EQ(fs.PendingUnits(), 4u);
    fs.PowerCut(1, c.mode, c.arg);
    EXPECT_EQ(Units(fs.Contents("/a")), c.a);
    // A lost unit below a surviving one reads as zeros ('o' in the table).
    std::string want = c.b;
    std::replace(want.begin(), want.end(), 'o', '\0');
    EXPECT_EQ(Units(fs.Contents("/b")), want);
  }
}

// RandomSectors tears a write at 512-byte sectors, reproducibly from the seed.
TEST(PowerCutTest, RandomSectorsTearsInsideAUnit) {
  std::set<std::vector<bool>> seen;
  for (uint64_t seed = 0; seed < 32; seed++) {
    std::vector<uint8_t> images[2];
    for (auto& img : images) {
      FaultFS fs;
      auto [f, err] = fs.Open("/f");
      ASSERT_FALSE(err);
      ASSERT_FALSE(fs.SyncDir("/f"));
      ASSERT_FALSE(f->WriteAt(0, Fill('o', 1)));
      ASSERT_FALSE(f->Sync());
      ASSERT_FALSE(f->WriteAt(0, Fill('N', 1)));
      fs.PowerCut(seed, Cut::RandomSectors);
      img = fs.Contents("/f");
    }
    ASSERT_EQ(images[0], images[1]) << "the same seed decides the same way";
    ASSERT_EQ(images[0].size(), kUnit);
    std::vector<bool> kept;
    for (size_t s = 0; s < kUnit; s += 512) {
      const uint8_t first = images[0][s];
      ASSERT_TRUE(std::all_of(images[0].begin() + s, images[0].begin() + s + 512, [&](uint8_t x) { return x == first; }))
          << "a sector is never torn";
      kept.push_back(first == 'N');
    }
    seen.insert(kept);
  }
  EXPECT_GT(seen.size(), 8u) << "a 4 KiB write tears into many subsets of its sectors";
}

// A new file needs its directory entry synced, or the power takes it with everything
// synced into it. Locks do not outlive the power either.
TEST(PowerCutTest, UnsyncedDirectoryEntryLosesTheFile) {
  for (bool syncDir : {false, true}) {
    SCOPED_TRACE(syncDir ? "entry synced" : "entry not synced");
    FaultFS fs;
    bool created = false;
    auto [f, err] = fs.Open("/f", platform::OpenMode::ReadWrite, &created);
    ASSERT_FALSE(err);
    ASSERT_TRUE(created);
    ASSERT_FALSE(f->WriteAt(0, Fill('A', 1)));
    ASSERT_FALSE(f->Sync());
    if (syncDir) {
      ASSERT_FALSE(fs.SyncDir("/f"));
    }
    fs.PowerCut(1, Cut::KeepAll);
    EXPECT_EQ(fs.Exists("/f"), syncDir);
    if (syncDir) {
      EXPECT_EQ(Units(fs.Contents("/f")), "A");
      auto [g, gerr] = fs.Open("/f");
      EXPECT_FALSE(gerr) << "the lock of the process the power took is gone: " << gerr.Message();
    }
  }
}

}  // namespace
}  // namespace vorn::test
