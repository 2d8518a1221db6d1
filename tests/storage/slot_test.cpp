// The two header slots and the opens around them: one sync per commit, the layout a
// clean close leaves, damaged headers refused without a byte written, read-only opens,
// a new file's directory entry, files of earlier versions, and a page freed twice.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/byte_order.h"
#include "platform/crc32.h"
#include "storage/wal_writer.h"
#include "tests/storage/store_model.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using namespace storetest;  // NOLINT

// A file holding two commits of the workload, closed cleanly, and the state it holds.
Model TwoCommits(FaultFS& fs) {
  Model m;
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  Workload w(11);
  for (int c = 0; c < 2; c++) {
    w.Round(*s, m, 12);
    EXPECT_FALSE(s->Commit());
  }
  EXPECT_FALSE(s->Close());
  return m;
}

HeaderPage SlotOf(const std::vector<uint8_t>& file, int slot) {
  return HeaderPage::Unmarshal(std::span<const uint8_t>(file).subspan(slot == 0 ? 0 : PageOffset(1)));
}

TEST(SlotTest, ACommitSyncsOnceAndACleanCloseLeavesSlotZeroFinal) {
  FaultFS fs;
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err);
  Workload w(3);
  Model m;
  for (int c = 0; c < 3; c++) {
    w.Round(*s, m, 8);
    const int64_t before = fs.syncs;
    ASSERT_FALSE(s->Commit());
    EXPECT_EQ(fs.syncs - before, 1) << "commit " << c;
  }
  ASSERT_FALSE(s->Close());
  std::vector<uint8_t> file = fs.Contents(kPath);
  HeaderPage h0 = SlotOf(file, 0), h1 = SlotOf(file, 1);
  EXPECT_TRUE(SlotChecksumOK(std::span<const uint8_t>(file).first(4096)));
  EXPECT_EQ(h0.SlotFormat, SlotChecked);
  EXPECT_EQ(h0.FirstWALPage, 0u) << "slot 0 names no log after a clean close";
  EXPECT_GT(h0.SlotSequence, h1.SlotSequence);
  EXPECT_EQ(h0.TableCount, 3u);
  EXPECT_EQ(file.size(), PageOffset(h0.NextFreePage)) << "cut back to the last allocated page";

  // Opening and closing without a change writes nothing.
  FaultFS copy;
  copy.SetContents(kPath, file);
  const int64_t writes = copy.writes;
  auto [s2, err2] = PageStore::Open(kPath, {&copy});
  ASSERT_FALSE(err2);
  ASSERT_FALSE(s2->Close());
  EXPECT_EQ(copy.writes, writes);
  ExpectState(copy, m);
}

// One damaged header field. With the checksum left as it was, the slot reads as torn and
// the other slot, which holds the same state, opens. With the checksum recomputed (damage
// the checksum cannot see), fields that contradict each other are refused, while a slot
// that only counts pages past the end of the file is what a power cut leaves when it kept
// the slot and lost the file's extension: the other slot opens. A refused open writes
// nothing.
TEST(SlotTest, DamagedHeaderFieldsAreRefusedWithoutWriting) {
  FaultFS base;
  const Model m = TwoCommits(base);
  const std::vector<uint8_t> good = base.Contents(kPath);
  const HeaderPage h = SlotOf(good, 0);
  struct Case {
    const char* name;
    std::function<void(HeaderPage&)> damage;
    bool pastTheFile = false;
  } cases[] = {
      {"NextFreePage past the file", [](HeaderPage& x) { x.NextFreePage = 1u << 30; }, true},
      {"NextFreePage one past the file", [&](HeaderPage& x) { x.NextFreePage = h.NextFreePage + 1; }, true},
      {"log past the file", [](HeaderPage& x) { x.FirstWALPage = x.LastWALPage = 5000, x.LogPages = 1; }, true},
      {"NextFreePage below page 2", [](HeaderPage& x) { x.NextFreePage = 1; }},
      {"TablePage past NextFreePage", [](HeaderPage& x) { x.TablePage = x.NextFreePage; }},
      {"free-list head past NextFreePage", [](HeaderPage& x) { x.FreePageStart = x.NextFreePage + 7; }},
      {"free-list head on page 1", [](HeaderPage& x) { x.FreePageStart = 1; }},
      {"FreePageCount past NextFreePage", [](HeaderPage& x) { x.FreePageCount = x.NextFreePage; }},
      {"log pages that do not match", [](HeaderPage& x) { x.FirstWALPage = 2, x.LastWALPage = 3, x.LogPages = 7; }},
      {"log fields without a log", [](HeaderPage& x) { x.LastWALPage = 3; }},
      {"page size", [](HeaderPage& x) { x.PageSize = 4096; }},
      {"version", [](HeaderPage& x) { x.Version = 2; }},
  };
  for (const Case& c : cases) {
    for (bool rechecksum : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (rechecksum ? ", checksum recomputed" : ", checksum stale"));
      std::vector<uint8_t> bad = good;
      HeaderPage d = h;
      c.damage(d);
      std::array<uint8_t, 4096> img{};
      d.Marshal(img);
      if (!rechecksum) util::StoreLE32(img, HeaderChecksumOff, util::LoadLE32(good, HeaderChecksumOff));
      std::copy(img.begin(), img.end(), bad.begin());
      FaultFS fs;
      fs.SetContents(kPath, bad);
      auto [s, err] = PageStore::Open(kPath, {&fs});
      if (rechecksum && !c.pastTheFile) {
        EXPECT_TRUE(err.IsCorrupt() || err == ErrNotVornFile) << err.Message();
        EXPECT_TRUE(fs.Contents(kPath) == bad) << "a refused open wrote to the file";
      } else {
        ASSERT_FALSE(err) << err.Message();
        ASSERT_FALSE(s->Close());
        ExpectState(fs, m);
      }
    }
  }
  // Both slots torn: nothing to fall back to.
  std::vector<uint8_t> bad = good;
  bad[100] ^= 1;
  bad[PageOffset(1) + 100] ^= 1;
  FaultFS fs;
  fs.SetContents(kPath, bad);
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_TRUE(fs.Contents(kPath) == bad);
}

// A commit whose power went right after its commit point: a read-only open sees it (its
// log replayed in memory), shares the file with another reader, keeps writers out, and
// leaves every byte as it was; a read-write open then recovers the same state.
TEST(SlotTest, ReadOnlyOpensSeeThePendingCommitAndWriteNothing) {
  FaultFS fs;
  Model m;
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    Workload w(4);
    w.Round(*s, m, 10);
    ASSERT_FALSE(s->Commit());
    w.Round(*s, m, 10);
    fs.FailWrite(0);
    const int64_t syncs = fs.syncs;
    fs.CrashAfter(1000);
    ASSERT_FALSE(s->Commit());
    ASSERT_EQ(fs.syncs - syncs, 1);
    fs.CrashAfter(0);
  }
  fs.PowerCut(1, FaultFS::Cut::DropAll);
  const std::vector<uint8_t> before = fs.Contents(kPath);
  ASSERT_NE(SlotOf(before, 1).FirstWALPage, 0u) << "the newest slot names a log";

  StoreOptions ro{&fs};
  ro.readOnly = true;
  auto [r1, e1] = PageStore::Open(kPath, ro);
  ASSERT_FALSE(e1) << e1.Message();
  auto [r2, e2] = PageStore::Open(kPath, ro);
  ASSERT_FALSE(e2) << "readers share the file";
  auto [w, ew] = PageStore::Open(kPath, {&fs});
  EXPECT_EQ(ew, ErrLocked);
  EXPECT_EQ(r1->Header().TableCount, m.tableCount);
  page::PageBuf buf;
  for (const auto& [id, img] : m.pages) {
    ASSERT_FALSE(r1->Handle().ReadPage(id, buf));
    EXPECT_TRUE(test::SameImage(buf, img)) << "page " << id;
  }
  EXPECT_EQ(r1->Commit(), ErrReadOnly);
  ASSERT_FALSE(r1->Close());
  ASSERT_FALSE(r2->Close());
  EXPECT_TRUE(fs.Contents(kPath) == before) << "a read-only open wrote";
  ExpectState(fs, m);
}

TEST(SlotTest, ANewFileSurvivesAPowerCut) {
  FaultFS fs;
  Model m;
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    Workload(2).Round(*s, m, 5);
    ASSERT_FALSE(s->Commit());
    fs.CrashAfter(0);
  }
  fs.PowerCut(1, FaultFS::Cut::DropAll);
  ASSERT_TRUE(fs.Exists(kPath)) << "the new file's directory entry was never synced";
  ExpectState(fs, m);
}

TEST(SlotTest, CloseReportsEachFailedSync) {
  for (int n = 1;; n++) {
    ASSERT_LT(n, 10);
    FaultFS fs;
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    Model m;
    Workload(6).Round(*s, m, 6);
    ASSERT_FALSE(s->Commit());
    Workload(7).Round(*s, m, 6);
    fs.FailSync(n);
    Error cerr = s->Close();
    if (!cerr) {  // the close made fewer than n syncs
      EXPECT_GE(n, 4) << "a close after a commit syncs the commit, its home writes and a slot";
      break;
    }
    EXPECT_EQ(cerr.Errno(), EIO) << "sync " << n;
  }
}

// A page freed a second time, deeper in the free list than its head, is not pushed again:
// the list stays a chain and no page is handed out twice.
TEST(SlotTest, FreeingAPageTwiceKeepsTheFreeListAChain) {
  FaultFS fs;
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err);
  const page::HandleDb& h = s->Handle();
  Model m;
  for (int i = 0; i < 4; i++) {
    uint32_t id = h.NewPage();
    page::PageBuf b{};
    page::PageHdr(b).SetType(page::DataIndex);
    page::PageHdr(b).SetPageID(id);
    ASSERT_FALSE(h.SavePage(id, b));
    m.pages[id] = b;
  }
  ASSERT_FALSE(s->Commit());
  h.FreePage(2);
  h.FreePage(3);
  h.FreePage(2);  // already on the list, below the head
  m.pages.erase(2);
  m.pages.erase(3);
  EXPECT_EQ(s->Header().FreePageCount, 2u);
  ASSERT_FALSE(s->Commit());
  h.FreePage(3);  // committed on the list by now
  EXPECT_EQ(s->Header().FreePageCount, 2u);
  const uint32_t a = h.NewPage(), b = h.NewPage(), c = h.NewPage();
  EXPECT_TRUE(a != b && b != c && a != c);
  EXPECT_EQ(c, 6u) << "the list held two pages";
  // A page allocated from the list and freed before it was saved goes back on it.
  h.FreePage(b);
  EXPECT_EQ(s->Header().FreePageStart, b);
  ASSERT_FALSE(s->Close());
}

// A file whose free list is the stack of earlier versions (every free page a trunk without
// leaves, as their FreePage wrote it) opens, hands its pages out last in first out, takes
// new frees as leaves of its top page, and keeps every page accounted for once.
TEST(SlotTest, AFreeListOfEarlierVersionsIsReadAndExtended) {
  FaultFS fs;
  Model m;
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    const page::HandleDb& h = s->Handle();
    for (uint32_t id = 2; id <= 9; id++) {
      ASSERT_EQ(h.NewPage(), id);
      page::PageBuf b{};
      page::PageHdr(b).SetType(page::DataIndex);
      page::PageHdr(b).SetPageID(id);
      b[100] = static_cast<uint8_t>(id);
      ASSERT_FALSE(h.SavePage(id, b));
      m.pages[id] = b;
    }
    // The stack 8 -> 6 -> 4, written as an earlier version wrote it.
    uint32_t below = 0;
    for (uint32_t id : {4u, 6u, 8u}) {
      page::PageBuf freed;
      FreedPageImage(freed, below);
      ASSERT_FALSE(h.SavePage(id, freed));
      m.pages.erase(id);
      below = id;
    }
    s->Header().FreePageStart = 8;
    s->Header().FreePageCount = 3;
    ASSERT_FALSE(s->Close());
  }
  ExpectState(fs, m);
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    const page::HandleDb& h = s->Handle();
    h.FreePage(3);
    h.FreePage(5);
    h.FreePage(8);  // on the list already (its top)
    h.FreePage(6);  // on the list already, below the top
    EXPECT_EQ(s->Header().FreePageStart, 8u) << "the old top page takes the frees as leaves";
    EXPECT_EQ(s->Header().FreePageCount, 5u);
    m.pages.erase(3);
    m.pages.erase(5);
    ASSERT_FALSE(s->Close());
  }
  ExpectState(fs, m);
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err);
  const page::HandleDb& h = s->Handle();
  for (uint32_t want : {5u, 3u, 8u, 6u, 4u, 10u}) EXPECT_EQ(h.NewPage(), want);
  EXPECT_EQ(s->Header().FreePageCount, 0u);
  EXPECT_EQ(s->Header().FreePageStart, 0u);
  ASSERT_FALSE(s->Close());
}

// Recovery rebuilds a logged image from its stored bytes (up to UseSize) followed by zeros.
// A page whose bytes past UseSize are not zero (a tree node whose upper entries moved out)
// must read back after a replay as it reads after a clean close: the image written home,
// its checksum and the image rebuilt from the log are one and the same.
TEST(SlotTest, AReplayedPageWithBytesPastUseSizeReadsBack) {
  FaultFS fs;
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err);
  const page::HandleDb& h = s->Handle();
  const uint32_t id = h.NewPage();
  page::PageBuf img{};
  for (size_t k = page::PageHdrSize; k < img.size(); k++) img[k] = static_cast<uint8_t>(k * 7 + 1);
  page::PageHdr(img).SetType(page::DataIndex);
  page::PageHdr(img).SetPageID(id);
  page::PageHdr(img).SetUseSize(100);
  ASSERT_FALSE(h.SavePage(id, img));
  ASSERT_FALSE(s->Commit());  // new: written home whole
  img[50] ^= 0xff;
  ASSERT_FALSE(h.SavePage(id, img));
  ASSERT_FALSE(s->Commit());  // logged: replayed at the next open
  std::unique_ptr<FaultFS> cut = fs.Fork();
  cut->PowerCut(1, FaultFS::Cut::KeepAll);
  for (bool readOnly : {true, false}) {
    StoreOptions o{cut.get()};
    o.readOnly = readOnly;
    auto [r, rerr] = PageStore::Open(kPath, o);
    ASSERT_FALSE(rerr) << rerr.Message();
    page::PageBuf got;
    Error e = r->Handle().ReadPage(id, got);
    ASSERT_FALSE(e) << (readOnly ? "read-only: " : "read-write: ") << e.Message();
    EXPECT_TRUE(std::equal(got.begin() + page::PageHdrSize, got.begin() + 100, img.begin() + page::PageHdrSize));
    EXPECT_EQ(got[50], img[50]);
    ASSERT_FALSE(r->Close());
  }
  ASSERT_FALSE(s->Close());
}

// A file as an earlier version left it (one header without slot fields, no slot 1, a
// committed log past the allocated pages) recovers, takes its first commit into slot 1
// without touching slot 0, and closes into the current layout.
TEST(SlotTest, FilesOfEarlierVersionsRecoverAndUpgrade) {
  FaultFS fs;
  Model m = TwoCommits(fs);
  std::vector<uint8_t> file = fs.Contents(kPath);
  HeaderPage h = SlotOf(file, 0).Settled();
  file.resize(PageOffset(h.NextFreePage));
  std::fill(file.begin() + static_cast<long>(PageOffset(1)), file.begin() + static_cast<long>(PageOffset(2)), 0);
  // The committed log of one more change: page 2 rewritten, TableCount + 1.
  const uint32_t page2 = m.pages.begin()->first;
  page::PageBuf next = m.pages.begin()->second;
  next[100] ^= 0xFF;
  m.pages[page2] = next;
  HeaderPage after = h;
  after.NextTxnID++;
  after.TableCount++;
  m.tableCount = after.TableCount;
  {
    fs.SetContents(kPath, file);
    auto [f, err] = PageFile::Open(kPath, fs);
    ASSERT_FALSE(err);
    WALWriter w(h.NextTxnID);
    w.RecordPage(page2, std::make_unique<page::PageBuf>(next));
    auto himg = std::make_unique<page::PageBuf>();
    after.Marshal(*himg);
    w.RecordPage(0, std::move(himg));
    uint32_t crc = 0;
    ASSERT_FALSE(w.WriteLog(*f, h.NextFreePage, true, &crc));
    HeaderPage named = h;
    named.FirstWALPage = h.NextFreePage;
    named.LastWALPage = h.NextFreePage + w.LogPageCount() - 1;
    named.LogPages = w.LogPageCount();
    named.LogChecksum = crc;
    ASSERT_FALSE(f->WriteHeader(named));
    ASSERT_FALSE(f->Close());
  }
  file = fs.Contents(kPath);
  ASSERT_EQ(util::LoadLE32(file, 852), 0u) << "slot 0 laid out as an earlier version did";

  // The same log with one byte damaged belongs to no commit the engine can verify: the
  // open reads the header's state and writes nothing, so that nothing is lost for good.
  {
    FaultFS damaged;
    std::vector<uint8_t> bad = file;
    bad[PageOffset(h.NextFreePage) + 200] ^= 1;
    damaged.SetContents(kPath, bad);
    auto [s, err] = PageStore::Open(kPath, {&damaged});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->Header().TableCount, h.TableCount);
    EXPECT_TRUE(damaged.Contents(kPath) == bad) << "the open rewrote the file";
  }

  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s->Header().TableCount, m.tableCount);
  const std::vector<uint8_t> slot0 = [&] {
    std::vector<uint8_t> c = fs.Contents(kPath);
    return std::vector<uint8_t>(c.begin(), c.begin() + 4096);
  }();
  Workload(12).Round(*s, m, 6);
  ASSERT_FALSE(s->Commit());
  std::vector<uint8_t> c = fs.Contents(kPath);
  EXPECT_TRUE(std::equal(slot0.begin(), slot0.end(), c.begin())) << "the first commit goes to slot 1";
  EXPECT_EQ(SlotOf(c, 1).SlotFormat, SlotChecked);
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(SlotOf(fs.Contents(kPath), 0).SlotFormat, SlotChecked);
  ExpectState(fs, m);
}


// A file of an earlier version whose header still names a log of no commit (another
// transaction's, past the allocated pages), as the open leaves it: the log is ignored and
// the header is not rewritten. Nothing may then make that header unreadable: neither a
// close without a change (which cuts the file back to its allocated pages) nor a power cut
// in the first commit, whose log or new pages could land on the old log's pages.
TEST(SlotTest, AStaleLogOfAnEarlierVersionStaysReadable) {
  auto build = [](FaultFS& fs) {
    Model m = TwoCommits(fs);
    std::vector<uint8_t> file = fs.Contents(kPath);
    const HeaderPage h = SlotOf(file, 0).Settled();
    std::fill(file.begin() + static_cast<long>(PageOffset(1)), file.begin() + static_cast<long>(PageOffset(2)), 0);
    fs.SetContents(kPath, file);
    auto [f, err] = PageFile::Open(kPath, fs);
    EXPECT_FALSE(err);
    WALWriter w(h.NextTxnID + 1);
    page::PageBuf stale = m.pages.begin()->second;
    stale[100] ^= 0xFF;
    w.RecordPage(m.pages.begin()->first, std::make_unique<page::PageBuf>(stale));
    auto himg = std::make_unique<page::PageBuf>();
    h.Marshal(*himg);
    w.RecordPage(0, std::move(himg));
    EXPECT_FALSE(w.WriteLog(*f, h.NextFreePage, true));
    HeaderPage named = h;
    named.FirstWALPage = h.NextFreePage;
    named.LastWALPage = h.NextFreePage + w.LogPageCount() - 1;
    EXPECT_FALSE(f->WriteHeader(named));
    EXPECT_FALSE(f->Sync());
    EXPECT_FALSE(f->Close());
    return m;
  };

  {
    SCOPED_TRACE("close without a change");
    FaultFS fs;
    const Model m = build(fs);
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(s->Close());
    ExpectState(fs, m);
  }

  {
    // A failed sync puts the newest commit's images in doubt, to be written home again
    // from its log: the log this header names belongs to no commit, and none of it may.
    SCOPED_TRACE("first commit's sync fails and loses its writes");
    FaultFS fs;
    const Model before = build(fs);
    Model after = before;
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err) << err.Message();
    const uint32_t id = std::prev(before.pages.end())->first;
    page::PageBuf img = before.pages.at(id);
    img[200] ^= 0x5A;
    ASSERT_FALSE(s->Handle().SavePage(id, img));
    after.pages[id] = img;
    fs.failedSyncLosesWrites = true;
    fs.FailSync(1);
    ASSERT_TRUE(s->Commit());
    ASSERT_FALSE(s->Commit()) << "the retry";
    ASSERT_FALSE(s->Close());
    ExpectState(fs, after);
  }

  struct Case {
    const char* name;
    bool newPage;  // the commit adds a page (written home early), else rewrites one (logged)
  } cases[] = {{"first commit rewrites a page", false}, {"first commit adds a page", true}};
  for (const Case& c : cases) {
    for (int64_t n = 0;; n++) {
      ASSERT_LT(n, 20) << "the commit never finished";
      SCOPED_TRACE(std::string(c.name) + ", cut after " + std::to_string(n) + " writes and syncs");
      FaultFS fs;
      const Model before = build(fs);
      Model after = before;
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(err) << err.Message();
      uint32_t id = before.pages.begin()->first;
      if (c.newPage) id = s->Handle().NewPage();
      page::PageBuf img{};
      page::PageHdr(img).SetType(page::DataIndex);
      page::PageHdr(img).SetPageID(id);
      page::PageHdr(img).SetUseSize(200);
      std::fill(img.begin() + page::PageHdrSize, img.begin() + 200, uint8_t{0x6B});
      ASSERT_FALSE(s->Handle().SavePage(id, img));
      after.pages[id] = img;
      after.tableCount++;
      s->Header().TableCount = after.tableCount;
      fs.CrashAfter(n);
      const bool committed = !s->Commit() && !fs.Frozen();
      s.reset();
      fs.PowerCut(1, FaultFS::Cut::KeepAll);
      auto [r, rerr] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(rerr) << rerr.Message();
      const bool took = r->Header().TableCount == after.tableCount;
      EXPECT_TRUE(took || !committed);
      r.reset();
      ExpectState(fs, took ? after : before);
      if (committed) break;
    }
  }
}

}  // namespace
}  // namespace vorn::core
