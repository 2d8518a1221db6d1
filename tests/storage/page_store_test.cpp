// The page store: opening and refusing files, allocation and the free list, commits,
// statement undo and the dirty threshold.
#include "storage/page_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "common/byte_order.h"
#include "platform/crc32.h"
#include "tests/support/page_compare.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;
const std::string kPath = "/db/a.vorn";

page::PageBuf Image(uint32_t id, uint8_t fill) {
  page::PageBuf b{};
  page::PageHdr(b).SetType(page::DataIndex);
  page::PageHdr(b).SetPageID(id);
  page::PageHdr(b).SetUseSize(100);
  for (int k = 20; k < 100; k++) b[k] = fill;
  return b;
}

std::unique_ptr<PageStore> OpenOK(FaultFS& fs) {
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err) << err.Message();
  return std::move(s);
}

TEST(PageStoreTest, NewFileAllocatesFromTwoAndPersistsOnCommit) {
  FaultFS fs;
  auto s = OpenOK(fs);
  EXPECT_TRUE(s->IsNew());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Header().Comment.data())), "vorn");
  EXPECT_EQ(s->Header().NextFreePage, 2u);
  const page::HandleDb& h = s->Handle();
  EXPECT_EQ(h.NewPage(), 2u);
  EXPECT_EQ(h.NewPage(), 3u);
  EXPECT_EQ(s->Header().NextFreePage, 4u);
  ASSERT_FALSE(h.SavePage(2, Image(2, 0xA2)));
  ASSERT_FALSE(h.SavePage(3, Image(3, 0xA3)));
  EXPECT_EQ(s->CommittedHeader().NextFreePage, 2u) << "the header reaches the file only with a commit";
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(fs.Contents(kPath).size(), 4096u + 3 * 16384) << "the log area is given back on close";

  s = OpenOK(fs);
  EXPECT_FALSE(s->IsNew());
  page::PageBuf buf;
  ASSERT_FALSE(s->Handle().ReadPage(3, buf));
  EXPECT_TRUE(test::SameImage(buf, Image(3, 0xA3)));
  EXPECT_EQ(s->Header().NextTxnID, 1u);
}

// A new file the process does not survive, before its first commit or close: its first
// header is durable, and the file opens as the empty store it is, whether the power went
// too or only the process.
TEST(PageStoreTest, NewFileLeftBeforeItsFirstCommitOpens) {
  for (const FaultFS::Cut cut : {FaultFS::Cut::KeepAll, FaultFS::Cut::DropAll}) {
    SCOPED_TRACE(cut == FaultFS::Cut::KeepAll ? "process gone" : "power gone");
    FaultFS fs;
    auto s = OpenOK(fs);
    ASSERT_NE(s, nullptr);
    fs.PowerCut(1, cut);
    s.reset();
    s = OpenOK(fs);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Header().NextFreePage, 2u);
    EXPECT_EQ(s->Handle().NewPage(), 2u);
    ASSERT_FALSE(s->Close());
  }
  // An earlier version's creating open left the file at its first header alone: it holds
  // nothing past the header slots, and opens as the empty file it is.
  FaultFS fs;
  {
    auto s = OpenOK(fs);
    ASSERT_NE(s, nullptr);
    fs.PowerCut(1, FaultFS::Cut::KeepAll);
  }
  std::vector<uint8_t> image = fs.Contents(kPath);
  image.resize(page::PageSize4K);
  fs.SetContents(kPath, image);
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    StoreOptions o{&fs};
    o.readOnly = readOnly;
    auto [s, err] = PageStore::Open(kPath, o);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->Header().NextFreePage, 2u);
    if (!readOnly) {
      EXPECT_EQ(s->Handle().NewPage(), 2u);
      ASSERT_FALSE(s->Commit());
    }
    ASSERT_FALSE(s->Close());
  }
  auto s = OpenOK(fs);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Header().NextFreePage, 3u);
  ASSERT_FALSE(s->Close());
}

// Commits that each add pages at the file's end and change one page of the state before
// (an ingest: new data pages, and the last one of the commit before filled up) log that
// one page only. The new pages go home before the commit point; none may land where the
// log of the commit before lies, or it would be logged too, and the next log, larger,
// would catch more of the next commit's new pages, until every page was written twice.
TEST(PageStoreTest, AppendingCommitsLogOnlyThePagesTheyChange) {
  FaultFS fs;
  auto s = OpenOK(fs);
  const page::HandleDb& h = s->Handle();
  uint32_t last = h.NewPage();
  ASSERT_FALSE(h.SavePage(last, Image(last, 1)));
  ASSERT_FALSE(s->Commit());
  // Pages full to their last byte, as data pages of rows are: each logged one takes a log
  // page of its own.
  auto full = [](uint32_t id, int fill) {
    page::PageBuf b = Image(id, static_cast<uint8_t>(fill));
    page::PageHdr(b).SetUseSize(page::PageSize);
    std::fill(b.begin() + 20, b.end(), static_cast<uint8_t>(fill));
    return b;
  };
  for (int c = 0; c < 40; c++) {
    ASSERT_FALSE(h.SavePage(last, full(last, c + 2)));
    for (int k = 0; k < 8; k++) {
      last = h.NewPage();
      ASSERT_FALSE(h.SavePage(last, full(last, c + 2)));
    }
    ASSERT_FALSE(s->Commit());
    // What went out after the commit point: the logged images, written home (4 KiB units).
    // The first of these commits adds more pages than the one before it, whose log lies
    // past a gap of that one's size: one of its new pages may be logged.
    const uint64_t loggedUnits = fs.PendingUnits();
    EXPECT_LE(loggedUnits, c == 0 ? 8u : 4u) << "commit " << c << " logged " << loggedUnits / 4.0 << " pages";
  }
  ASSERT_FALSE(s->Close());
}

TEST(PageStoreTest, RefusesFilesThatAreNotOursWithoutWriting) {
  std::vector<uint8_t> good;
  {
    FaultFS fs;
    ASSERT_FALSE(OpenOK(fs)->Close());
    good = fs.Contents(kPath);
  }
  struct Case {
    const char* name;
    size_t size;  // truncate to this size (0 = keep)
    size_t off;   // byte to change
    uint8_t value;
    Error want;
  } cases[] = {
      {"short", 100, 0, 'V', ErrShortFile},
      {"magic", 0, 0, 'X', ErrNotVornFile},
      {"version", 0, 4, 2, ErrNotVornFile},
      {"page size", 0, 9, 0x10, ErrNotVornFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.size) bytes.resize(c.size);
    bytes[c.off] = c.value;
    FaultFS fs;
    fs.SetContents(kPath, bytes);
    auto [s, err] = PageStore::Open(kPath, {&fs});
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(err == c.want) << err.Message();
    EXPECT_EQ(fs.writes, 0);
    EXPECT_TRUE(fs.Contents(kPath) == bytes);
  }
}

TEST(PageStoreTest, CommitWithNothingChangedIsANoOp) {
  FaultFS fs;
  auto s = OpenOK(fs);
  int64_t writes = fs.writes;
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(fs.writes, writes);
  EXPECT_EQ(s->Header().NextTxnID, 0u);

  s->Handle().NewPage();
  ASSERT_FALSE(s->Handle().SavePage(2, Image(2, 1)));
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->CommittedHeader().NextTxnID, 1u) << "the first commit takes transaction 0";
  s->Header().TableCount = 1;  // a header change alone is committed
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->CommittedHeader().NextTxnID, 2u);
  EXPECT_EQ(s->CommittedHeader().TableCount, 1u);
  writes = fs.writes;
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(fs.writes, writes);
}

TEST(PageStoreTest, FreeListIsLastInFirstOutAndSurvivesReopen) {
  FaultFS fs;
  auto s = OpenOK(fs);
  const page::HandleDb& h = s->Handle();
  for (uint32_t id = 2; id <= 8; id++) {
    ASSERT_EQ(h.NewPage(), id);
    ASSERT_FALSE(h.SavePage(id, Image(id, static_cast<uint8_t>(id))));
  }
  h.FreePage(5);  // the first trunk
  h.FreePage(7);  // its leaf: not written
  EXPECT_EQ(s->Header().FreePageStart, 5u);
  EXPECT_EQ(s->Header().FreePageCount, 2u);
  page::PageBuf buf;
  ASSERT_FALSE(h.ReadPage(5, buf));
  EXPECT_EQ(util::LoadBE32(buf, 0), 0u);
  EXPECT_EQ(util::LoadBE32(buf, 4), 1u) << "one leaf";
  EXPECT_EQ(util::LoadBE32(buf, TrunkLeavesOff), 7u);
  ASSERT_FALSE(s->Close());

  s = OpenOK(fs);
  const page::HandleDb& h2 = s->Handle();
  EXPECT_EQ(h2.NewPage(), 7u);
  ASSERT_FALSE(h2.ReadPage(7, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }))
      << "a leaf taken from the list reads as zeros, not as the page it was";
  EXPECT_EQ(s->Header().FreePageStart, 5u);
  EXPECT_EQ(h2.NewPage(), 5u);
  EXPECT_EQ(h2.NewPage(), 9u);
  EXPECT_EQ(s->Header().FreePageCount, 0u);
}

TEST(PageStoreTest, PageIdsNeverAllocatedAreRefused) {
  FaultFS fs;
  auto s = OpenOK(fs);
  const page::HandleDb& h = s->Handle();
  h.NewPage();
  page::PageBuf buf{};
  for (uint32_t id : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(id);
    Error r = h.ReadPage(id, buf);
    EXPECT_TRUE(r.IsCorrupt()) << r.Message();
    EXPECT_TRUE(h.SavePage(id, buf).IsCorrupt());
    h.FreePage(id);
    EXPECT_EQ(s->Header().FreePageCount, 0u);
  }
}

// A trunk's bytes 0..3 are its link, big-endian: once links reach 2^24 (a file past
// 256 GiB) they read as a page type and a checksum mark. A trunk linking to another
// trunk there must keep its link through a commit and read back from the file, and the
// pages on the list must come back, each once. The file is sparse: only the pages
// written take room on disk.
TEST(PageStoreTest, TrunksWhoseLinksPassTwoToThe24th) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn-bigfree-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "big.vorn").string();
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  constexpr uint32_t kBase = 1u << 24;
  constexpr uint32_t kFreed = TrunkMaxLeaves + 3;  // two trunks, the second linking to the first
  {
    auto [s, err] = PageStore::Open(path, {});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(s->Close());
  }
  {
    // Pages up to kBase + kFreed allocated, as zeros: NextFreePage moved in both slots.
    auto [f, err] = PageFile::Open(path, platform::DefaultFileSystem());
    ASSERT_FALSE(err);
    for (int slot = 0; slot < HeaderSlots; slot++) {
      auto [img, rerr] = f->ReadSlot(slot);
      HeaderPage h = HeaderPage::Unmarshal(img.bytes);
      if (rerr || !img.present || h.SlotFormat != SlotChecked) continue;
      h.NextFreePage = kBase + kFreed;
      ASSERT_FALSE(f->WriteSlot(slot, h));
    }
    ASSERT_FALSE(f->Close());
  }
  std::error_code ec;
  std::filesystem::resize_file(path, PageOffset(kBase + kFreed), ec);
  if (ec) GTEST_SKIP() << "no sparse file of 256 GiB here: " << ec.message();
  {
    auto [s, err] = PageStore::Open(path, {});
    ASSERT_FALSE(err) << err.Message();
    for (uint32_t i = 0; i < kFreed; i++) s->Handle().FreePage(kBase + i);
    EXPECT_EQ(s->Header().FreePageCount, kFreed);
    ASSERT_FALSE(s->Close());
  }
  auto [s, err] = PageStore::Open(path, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s->Header().FreePageCount, kFreed);
  std::set<uint32_t> got;
  for (uint32_t i = 0; i < kFreed; i++) {
    const uint32_t id = s->Handle().NewPage();
    ASSERT_TRUE(id >= kBase && id < kBase + kFreed) << "page " << id << " is not one of the list's";
    ASSERT_TRUE(got.insert(id).second) << "page " << id << " handed out twice";
  }
  EXPECT_EQ(s->Header().FreePageCount, 0u);
  EXPECT_EQ(s->Handle().NewPage(), kBase + kFreed);
}

// A damaged top trunk (its link, its count, its leaf list) is left alone: the allocator
// takes NextFreePage rather than a page that may be in use, and frees start a new trunk.
TEST(PageStoreTest, DamagedFreeListTrunkIsNotFollowed) {
  struct Case {
    const char* name;
    uint32_t offset;  // a big-endian word of trunk 3 overwritten
    uint32_t value;
  };
  const Case cases[] = {
      {"link past NextFreePage", 0, 999},
      {"leaf list fails its checksum", TrunkLeavesOff, 2},
      {"count past its leaves", 4, 2},
      {"leaf past NextFreePage, checksum fixed", TrunkLeavesOff, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    auto s = OpenOK(fs);
    const page::HandleDb& h = s->Handle();
    for (int i = 0; i < 3; i++) h.NewPage();  // 2, 3, 4
    h.FreePage(3);                            // trunk
    h.FreePage(4);                            // its leaf
    ASSERT_FALSE(s->Commit());
    page::PageBuf img;
    ASSERT_FALSE(h.ReadPage(3, img));
    util::StoreBE32(img, c.offset, c.value);
    if (c.value == 999 && c.offset == TrunkLeavesOff) {
      util::StoreBE32(img, 8, platform::Crc32(std::span<const uint8_t>(img).subspan(TrunkLeavesOff, 4)));
    }
    ASSERT_FALSE(h.SavePage(3, img));
    EXPECT_EQ(h.NewPage(), 5u) << "a damaged head is left alone";
    EXPECT_EQ(s->Header().FreePageStart, 3u);
    h.FreePage(2);
    EXPECT_EQ(s->Header().FreePageStart, 2u) << "a free on a damaged trunk starts a new one";
    EXPECT_EQ(h.NewPage(), 2u);
    EXPECT_EQ(h.NewPage(), 6u);
  }
}

// A store whose pages 2, 3 and 4 hold Image(id, 1), committed.
std::unique_ptr<PageStore> WithThreeCommittedPages(FaultFS& fs) {
  auto s = OpenOK(fs);
  if (!s) return s;
  for (uint32_t id = 2; id <= 4; id++) {
    s->Handle().NewPage();
    EXPECT_FALSE(s->Handle().SavePage(id, Image(id, 1)));
  }
  EXPECT_FALSE(s->Commit());
  return s;
}

// A freed page kept its image as a leaf of the free list. Taken again, it reads as zeros,
// and still does after the statement that took it is rolled back: a reader holding its id
// from before (a chain's directory) must not find the page it was before it was freed.
TEST(PageStoreTest, ALeafTakenAgainNeverReadsAsThePageItWas) {
  FaultFS fs;
  auto s = WithThreeCommittedPages(fs);
  ASSERT_TRUE(s);
  const page::HandleDb& h = s->Handle();
  h.FreePage(3);  // trunk
  h.FreePage(4);  // leaf, its image left as it was
  ASSERT_FALSE(s->Commit());
  page::PageBuf buf;
  ASSERT_FALSE(s->file().ReadPageDirect(4, buf));
  EXPECT_TRUE(test::SameImage(buf, Image(4, 1))) << "a leaf is not written when freed";
  s->BeginStatement();
  ASSERT_EQ(h.NewPage(), 4u);
  ASSERT_FALSE(h.SavePage(4, Image(4, 7)));
  s->RollbackStatement();
  ASSERT_FALSE(h.ReadPage(4, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(s->Header().FreePageCount, 2u);
  ASSERT_FALSE(s->Close());
  s = OpenOK(fs);
  ASSERT_FALSE(s->Handle().ReadPage(4, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(s->Handle().NewPage(), 4u);
  EXPECT_EQ(s->Handle().NewPage(), 3u);
}

TEST(PageStoreTest, RollbackStatementPutsPagesAndAllocatorBack) {
  FaultFS fs;
  auto s = WithThreeCommittedPages(fs);
  ASSERT_TRUE(s);
  const page::HandleDb& h = s->Handle();
  ASSERT_FALSE(h.SavePage(3, Image(3, 2)));  // dirty before the statement
  HeaderPage before = s->Header();

  s->BeginStatement();
  ASSERT_FALSE(h.SavePage(2, Image(2, 9)));  // clean -> changed
  ASSERT_FALSE(h.SavePage(3, Image(3, 9)));  // dirty -> changed
  h.FreePage(4);
  uint32_t fresh = h.NewPage();  // takes 4 back from the free list
  EXPECT_EQ(fresh, 4u);
  uint32_t fresh2 = h.NewPage();
  ASSERT_FALSE(h.SavePage(fresh2, Image(fresh2, 9)));
  s->RollbackStatement();

  EXPECT_EQ(s->Header(), before);
  page::PageBuf buf;
  for (auto [id, fill] : {std::pair{2u, 1}, {3u, 2}, {4u, 1}}) {
    ASSERT_FALSE(h.ReadPage(id, buf));
    EXPECT_TRUE(test::SameImage(buf, Image(id, static_cast<uint8_t>(fill)))) << "page " << id;
  }
  ASSERT_FALSE(s->Close());
  s = OpenOK(fs);
  ASSERT_FALSE(s->Handle().ReadPage(3, buf));
  EXPECT_TRUE(test::SameImage(buf, Image(3, 2))) << "the change made before the statement is kept";
  EXPECT_EQ(s->Header().NextFreePage, 5u);
}

// Patches write in place and keep only the bytes they replace for undo; a page patched
// and then saved whole in the same statement must still come back exactly.
TEST(PageStoreTest, RollbackStatementUndoesPatchesInPlace) {
  FaultFS fs;
  auto s = WithThreeCommittedPages(fs);
  ASSERT_TRUE(s);
  const page::HandleDb& h = s->Handle();
  ASSERT_FALSE(h.PatchPage(3, 40, std::vector<uint8_t>(8, 2)).second);  // dirty before the statement

  const std::vector<uint8_t> nines(30, 9);
  s->BeginStatement();
  ASSERT_FALSE(h.PatchPage(2, 30, nines).second);  // clean page, twice over one range
  ASSERT_FALSE(h.PatchPage(2, 50, nines).second);
  ASSERT_FALSE(h.PatchPage(3, 44, nines).second);  // dirty page
  ASSERT_FALSE(h.PatchPage(4, 20, nines).second);  // patched, then replaced whole
  ASSERT_FALSE(h.SavePage(4, Image(4, 7)));
  ASSERT_FALSE(h.PatchPage(4, 60, nines).second);
  auto [view, verr] = h.ViewPage(2);
  ASSERT_FALSE(verr);
  EXPECT_EQ(view.data[55], 9);
  EXPECT_EQ(h.PatchPage(2, page::PageSize - 4, nines).second.Message(),
            "corrupt page 2: write past the end of the page");
  s->RollbackStatement();

  page::PageBuf want3 = Image(3, 1);
  std::fill(want3.begin() + 40, want3.begin() + 48, 2);
  page::PageBuf buf;
  for (auto [id, want] : {std::pair{2u, Image(2, 1)}, {3u, want3}, {4u, Image(4, 1)}}) {
    ASSERT_FALSE(h.ReadPage(id, buf));
    EXPECT_TRUE(test::SameImage(buf, want)) << "page " << id;
  }
  // Only the change made before the statement is left to commit.
  ASSERT_FALSE(s->Close());
  s = OpenOK(fs);
  for (auto [id, want] : {std::pair{2u, Image(2, 1)}, {3u, want3}, {4u, Image(4, 1)}}) {
    ASSERT_FALSE(s->Handle().ReadPage(id, buf));
    EXPECT_TRUE(test::SameImage(buf, want)) << "page " << id << " after reopening";
  }
}

TEST(PageStoreTest, ThresholdCallbackIsDeferredInsideAStatement) {
  FaultFS fs;
  auto s = OpenOK(fs);
  const page::HandleDb& h = s->Handle();
  int calls = 0;
  s->SetDirtyThreshold(2, [&] {
    calls++;
    EXPECT_FALSE(s->Commit());
  });
  for (int i = 0; i < 4; i++) h.NewPage();
  ASSERT_FALSE(h.SavePage(2, Image(2, 1)));
  ASSERT_FALSE(h.SavePage(3, Image(3, 1)));
  EXPECT_EQ(calls, 1);
  s->BeginStatement();
  ASSERT_FALSE(h.SavePage(4, Image(4, 1)));
  ASSERT_FALSE(h.SavePage(5, Image(5, 1)));
  EXPECT_EQ(calls, 1);
  s->EndStatement();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s->CommittedHeader().NextTxnID, 2u);
}

// A statement that frees a page dirty before it (the page leaves the pool as a free-list
// leaf) and is rolled back gets the page back dirty, and counted dirty: the count is what
// the transaction limit and the dirty threshold go by.
TEST(PageStoreTest, ARolledBackFreeOfADirtyPageStaysCounted) {
  FaultFS fs;
  auto s = WithThreeCommittedPages(fs);
  ASSERT_TRUE(s);
  const page::HandleDb& h = s->Handle();
  const uint32_t trunk = h.NewPage();
  ASSERT_FALSE(h.SavePage(trunk, Image(trunk, 1)));
  h.FreePage(trunk);  // the free list's top trunk, with room for leaves
  ASSERT_FALSE(s->Commit());

  s->SetTransactionLimit(2);
  s->BeginTransaction();
  ASSERT_FALSE(h.SavePage(2, Image(2, 5)));
  ASSERT_FALSE(h.SavePage(3, Image(3, 5)));
  EXPECT_EQ(s->file().Pool()->DirtyCount(), 2u);
  s->BeginStatement();
  h.FreePage(3);  // a leaf of the trunk: its dirty image leaves the pool
  s->RollbackStatement();
  EXPECT_EQ(s->file().Pool()->DirtyCount(), 2u) << "pages 2 and 3 are dirty";
  // A third dirty page crosses the limit of two.
  s->BeginStatement();
  ASSERT_FALSE(h.SavePage(4, Image(4, 5)));
  EXPECT_EQ(s->EndStatement(), ErrTransactionTooLarge);
  s->RollbackTransaction();
  EXPECT_EQ(s->file().Pool()->DirtyCount(), 0u);
}

}  // namespace
}  // namespace vorn::core
