// The log page format, images that do not fit a log page, and recovery of pending logs
// of both kinds (inside the allocated range and past it).
#include "storage/wal_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>

#include "storage/page_store.h"
#include "common/byte_order.h"
#include "storage/wal_recovery.h"
#include "platform/crc32.h"
#include "tests/support/page_compare.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using util::LoadLE16;
using util::LoadLE32;
// Every test here uses this one path; the tests stay apart because each builds its own FaultFS.
const std::string kPath = "/db/w.vorn";

// `use` counts from the start of the page, so the 20-byte page header is part of it: with use 40
// the fill lands on bytes 20 to 39 and the rest of the page stays zero. `use` must not exceed the
// page size, because the loop does not check it.
Bytes DataPage(uint32_t id, uint32_t use, uint8_t fill) {
  Bytes b(page::PageSize, 0);
  page::PageHdr h(b);
  h.SetType(page::DataIndex);
  h.SetPageID(id);
  h.SetUseSize(use);
  for (uint32_t k = 20; k < use; k++) b[k] = fill;
  return b;
}

Bytes HeaderImage(const HeaderPage& h) {
  Bytes b(page::PageSize, 0);
  h.Marshal(b);
  return b;
}

// A page-sized copy of image, for the writer to take over.
std::unique_ptr<page::PageBuf> Own(const Bytes& image) {
  auto buf = std::make_unique<page::PageBuf>();
  std::copy_n(image.begin(), page::PageSize, buf->begin());
  return buf;
}

// Checks the bytes against literal offsets instead of the wal constants, so a changed layout fails
// here even if the writer and the reader change together. The log is not marked committed:
// WriteLog gets false, and byte 32 is expected to be 0.
TEST(WALFormatTest, OneDirtyPageMakesTwoLinkedLogPages) {
  auto [h, err] = newHeader("vorn");
  ASSERT_FALSE(err);
  h.TablePage = 2;
  WALWriter w(5);
  Bytes img = DataPage(9, 40, 0x5A);
  w.RecordPage(9, Own(img));
  w.RecordPage(0, Own(HeaderImage(h)));
  ASSERT_EQ(w.LogPageCount(), 2u);
  FaultFS fs;
  auto [f, ferr] = PageFile::Open(kPath, fs);
  ASSERT_FALSE(ferr);
  ASSERT_FALSE(w.WriteLog(*f, 100, false));
  std::vector<uint8_t> file = fs.Contents(kPath);
  // The log starts at page 100 of an empty file and takes two pages, so the file ends where page
  // 102 would begin.
  ASSERT_EQ(file.size(), PageOffset(102));
  std::span<const uint8_t> p0(file.data() + PageOffset(100), page::PageSize);
  std::span<const uint8_t> p1(file.data() + PageOffset(101), page::PageSize);

  EXPECT_EQ(p0[0], page::WALIndex);
  EXPECT_EQ(LoadLE32(p0, 4), 100u);
  EXPECT_EQ(LoadLE32(p0, 8), 0u);
  EXPECT_EQ(LoadLE32(p0, 12), 0u);
  // The entry starts at byte 39 with its page number, stored length and checksum, 4 bytes each.
  // The image follows at 51 and ends at 91.
  EXPECT_EQ(LoadLE32(p0, 16), 91u) << "an entry of 40 stored bytes ends at 39 + 12 + 40";
  EXPECT_EQ(util::LoadLE64(p0, 20), 5u);
  EXPECT_EQ(LoadLE32(p0, 28), 2u);
  EXPECT_EQ(p0[32], 0);
  EXPECT_EQ(LoadLE32(p0, 33), 101u);
  EXPECT_EQ(LoadLE16(p0, 37), 1u);
  EXPECT_EQ(LoadLE32(p0, 39), 9u);
  EXPECT_EQ(LoadLE32(p0, 43), 40u);
  EXPECT_EQ(LoadLE32(p0, 47), platform::Crc32(std::span<const uint8_t>(img).first(40)));
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 40, p0.begin() + 51));
  // Only the 40 used bytes of the image are stored, and the remainder of the log page has to be
  // zero.
  EXPECT_TRUE(std::all_of(p0.begin() + 91, p0.end(), [](uint8_t b) { return b == 0; }));

  // A later log page has no transaction number, page count or commit byte (8 + 4 + 1 = 13 bytes),
  // so its first entry starts at 26 instead of 39. Its back link is 100, and a next link of 0 ends
  // the chain.
  EXPECT_EQ(LoadLE32(p1, 4), 101u);
  EXPECT_EQ(LoadLE32(p1, 8), 100u);
  EXPECT_EQ(LoadLE32(p1, 20), 0u);
  EXPECT_EQ(LoadLE16(p1, 24), 1u);
  EXPECT_EQ(LoadLE32(p1, 26), 0u);
  EXPECT_EQ(LoadLE32(p1, 30), 4096u) << "the header image is stored with 4096 bytes";
  EXPECT_EQ(LoadLE32(p1, 16), 26u + 12 + 4096);
}

// Images that do not fit a log page come back exactly, first or later in the log.
TEST(WALFormatTest, OversizeImagesRoundTrip) {
  std::mt19937 rng(1);
  // The `| 1` keeps each random byte nonzero, so the last byte written cannot pass for padding.
  // `b` is taken by value, so the caller's page is left as it was.
  auto random = [&](uint32_t from, uint32_t to, Bytes b) {
    for (uint32_t k = from; k < to; k++) b[k] = static_cast<uint8_t>(rng() | 1);
    return b;
  };
  // A freed page has no page header, just a big-endian link at byte 0. The place where a data page
  // keeps its UseSize therefore reads 0 although the image is not empty.
  Bytes freed(page::PageSize, 0);
  util::StoreBE32(freed, 0, 5);
  // The last three bytes stay zero. With UseSize 0 the header gives no length, yet those zeros
  // must still come back as part of a whole page.
  Bytes zeroUse = random(20, page::PageSize - 3, Bytes(page::PageSize, 0));
  util::StoreLE32(zeroUse, 16, 0);
  struct Case {
    const char* name;
    Bytes image;
  } cases[] = {
      {"full page", random(20, page::PageSize, DataPage(2, page::PageSize, 0))},
      {"freed page", freed},
      {"UseSize 0 with trailing zeros", zeroUse},
      {"just past the first page's room", random(20, walFirstRoom + 1, DataPage(2, walFirstRoom + 1, 0))},
      {"fits the first page exactly", random(20, walFirstRoom, DataPage(2, walFirstRoom, 0))},
  };
  // Each image is logged once as the first entry and once behind a small one, because the first
  // log page has a different amount of room from the later ones.
  for (const Case& c : cases) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (first ? " first" : " later"));
      FaultFS fs;
      auto [f, err] = PageFile::Open(kPath, fs);
      ASSERT_FALSE(err);
      WALWriter w(1);
      // Page 3 is recorded before page 2 and is expected first when read back: entries keep the
      // order of recording, not of page numbers.
      if (!first) w.RecordPage(3, Own(DataPage(3, 40, 1)));
      w.RecordPage(2, Own(c.image));
      w.RecordPage(0, Own(HeaderImage(newHeader("x").first)));
      ASSERT_FALSE(w.WriteLog(*f, 10, true));
      ParsedLog log = ReadLog(*f, 10, 10 + w.LogPageCount());
      ASSERT_FALSE(log.err) << log.err.Message();
      EXPECT_TRUE(log.complete);
      ASSERT_EQ(log.entries.size(), first ? 2u : 3u);
      // Compares the whole page, so bytes that were not stored must be restored as zeros.
      EXPECT_TRUE(log.entries[first ? 0 : 1].data == c.image);
    }
  }
}

// A file written with its log on allocated pages 4..6 (entries: page 2, page 3, header).
struct InRangeLog {
  FaultFS fs;
  // Old and new images differ in both length and fill, so a page that was only partly replayed
  // matches neither.
  Bytes old2 = DataPage(2, 60, 0x11), old3 = DataPage(3, 60, 0x22);
  Bytes new2 = DataPage(2, 80, 0x33), new3 = DataPage(3, 80, 0x44);
  HeaderPage header;

  void Build(bool committed, std::function<void(std::span<uint8_t>)> damage) {
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(err);
      for (int i = 0; i < 5; i++) s->Handle().NewPage();  // 2..6
      ASSERT_FALSE(s->Handle().SavePage(2, page::ConstPageSpan(old2.data(), page::PageSize)));
      ASSERT_FALSE(s->Handle().SavePage(3, page::ConstPageSpan(old3.data(), page::PageSize)));
      ASSERT_FALSE(s->Close());
    }
    auto [f, err] = PageFile::Open(kPath, fs);
    ASSERT_FALSE(err);
    // Laid out as an earlier version left it: one header without slot fields, no slot 1.
    header = f->ReadHeader().first;
    header.SlotFormat = 0;
    header.SlotSequence = 0;
    ASSERT_FALSE(f->WriteRunDirect(1, Bytes(page::PageSize, 0), platform::SyncDue::Later));
    WALWriter w(header.NextTxnID);
    w.RecordPage(2, Own(new2));
    w.RecordPage(3, Own(new3));
    w.RecordPage(0, Own(HeaderImage(header)));
    ASSERT_FALSE(w.WriteLog(*f, 4, committed));
    header.FirstWALPage = 4;
    header.LastWALPage = 6;
    ASSERT_FALSE(f->WriteHeader(header));
    ASSERT_FALSE(f->Close());
    std::vector<uint8_t> contents = fs.Contents(kPath);
    damage(std::span<uint8_t>(contents).subspan(PageOffset(4), 3 * page::PageSize));
    fs.SetContents(kPath, contents);
  }
};

TEST(WALRecoveryTest, LogInsideTheAllocatedRange) {
  auto none = [](std::span<uint8_t>) {};
  auto badSecondChecksum = [](std::span<uint8_t> log) { log[page::PageSize + walContHdr + 8] ^= 1; };
  struct Case {
    const char* name;
    bool committed;
    std::function<void(std::span<uint8_t>)> damage;
    bool want2, want3;  // replayed
  } cases[] = {
      {"committed", true, none, true, true},
      {"uncommitted", false, none, false, false},
      {"second checksum wrong", true, badSecondChecksum, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InRangeLog t;
    t.Build(c.committed, c.damage);
    auto [s, err] = PageStore::Open(kPath, {&t.fs});
    ASSERT_FALSE(err) << err.Message();
    page::PageBuf buf;
    ASSERT_FALSE(s->Handle().ReadPage(2, buf));
    EXPECT_TRUE(test::SameImage(buf, c.want2 ? t.new2 : t.old2));
    ASSERT_FALSE(s->Handle().ReadPage(3, buf));
    EXPECT_TRUE(test::SameImage(buf, c.want3 ? t.new3 : t.old3));
    EXPECT_EQ(s->Header().FirstWALPage, 0u);
    EXPECT_EQ(s->Header().LastWALPage, 0u);
    // The log pages are leaves of a trunk on the first page past the allocated ones.
    EXPECT_EQ(s->Header().NextFreePage, t.header.NextFreePage + 1);
    EXPECT_EQ(s->Header().FreePageCount, t.header.FreePageCount + 4);
    EXPECT_EQ(s->Header().FreePageStart, t.header.NextFreePage);
    EXPECT_EQ(s->Handle().NewPage(), 6u);
    EXPECT_EQ(s->Handle().NewPage(), 5u);
    // A recycled page is handed out as zeros, never as the log image it held.
    ASSERT_FALSE(s->Handle().ReadPage(6, buf));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  }
}

// A power cut at any point of that recovery, kept in full or lost, leaves a file that
// opens with the log's checked images home and the log's pages free, none lost: the log
// stays readable until a header naming no log is durable, and the pages that put the log
// on the free list are durable before that header names them.
TEST(WALRecoveryTest, PowerCutDuringRecoveryOfALogInsideTheAllocatedRange) {
  auto none = [](std::span<uint8_t>) {};
  auto badSecondChecksum = [](std::span<uint8_t> log) { log[page::PageSize + walContHdr + 8] ^= 1; };
  struct Case {
    const char* name;
    std::function<void(std::span<uint8_t>)> damage;
    bool want3;  // replayed
  } cases[] = {{"committed", none, true}, {"second checksum wrong", badSecondChecksum, false}};
  for (const Case& c : cases) {
    for (FaultFS::Cut mode : {FaultFS::Cut::KeepAll, FaultFS::Cut::DropAll}) {
      for (int64_t n = 0;; n++) {
        ASSERT_LT(n, 64) << "the recovery never finished";
        SCOPED_TRACE(std::string(c.name) + ", cut after " + std::to_string(n) + " writes and syncs" +
                     (mode == FaultFS::Cut::KeepAll ? ", kept" : ", lost"));
        InRangeLog t;
        t.Build(true, c.damage);
        t.fs.CrashAfter(n);
        auto [first, ferr] = PageStore::Open(kPath, {&t.fs});
        const bool finished = !ferr && !t.fs.Frozen();
        first.reset();
        t.fs.PowerCut(1, mode);
        auto [s, err] = PageStore::Open(kPath, {&t.fs});
        ASSERT_FALSE(err) << err.Message();
        page::PageBuf buf;
        ASSERT_FALSE(s->Handle().ReadPage(2, buf));
        EXPECT_TRUE(test::SameImage(buf, t.new2));
        ASSERT_FALSE(s->Handle().ReadPage(3, buf));
        EXPECT_TRUE(test::SameImage(buf, c.want3 ? t.new3 : t.old3));
        const HeaderPage& h = s->Header();
        EXPECT_EQ(h.FirstWALPage, 0u);
        // Pages 2 and 3 are in use; every other allocated page is on the free list once.
        std::set<uint32_t> free;
        for (uint32_t id = h.FreePageStart; id != 0;) {
          ASSERT_TRUE(free.insert(id).second) << "free list loops at " << id;
          ASSERT_FALSE(s->ReadTrunk(id, buf));
          auto [tr, terr] = ParseFreeTrunk(buf, id, h.NextFreePage);
          ASSERT_FALSE(terr) << terr.Message();
          for (uint32_t i = 0; i < tr.count; i++) EXPECT_TRUE(free.insert(tr.Leaf(buf, i)).second);
          id = tr.link;
        }
        EXPECT_EQ(free.size(), h.FreePageCount);
        EXPECT_EQ(free.size(), h.NextFreePage - 4) << "pages leaked";
        EXPECT_EQ(free.count(2) + free.count(3), 0u);
        ASSERT_FALSE(s->Close());
        if (finished) break;
      }
    }
  }
}

// A write of the recovery that fails (an image home, the header, a log page's freed
// image) fails the open: none is taken for done.
TEST(WALRecoveryTest, EachWriteOfARecoveryFailsInTurn) {
  // Each pass builds a fresh file and fails the n-th write of the open. The first n that the open
  // survives is one past the recovery's last write, which ends the loop without the test knowing
  // the number of writes.
  for (int n = 1;; n++) {
    ASSERT_LT(n, 64) << "the recovery never succeeded";
    SCOPED_TRACE("write " + std::to_string(n));
    InRangeLog t;
    t.Build(true, [](std::span<uint8_t>) {});
    // Build writes through the same FaultFS, so its writes have to be subtracted.
    const int64_t before = t.fs.writes;
    t.fs.FailWrite(n);
    auto [s, err] = PageStore::Open(kPath, {&t.fs});
    if (!err) {
      // n is past the recovery's last write; every write before it was made.
      EXPECT_EQ(t.fs.writes - before, n - 1);
      // Were n still 1, the recovery would have written nothing and the test would have proved
      // nothing.
      EXPECT_GT(n, 1);
      break;
    }
    EXPECT_EQ(err.Errno(), EIO) << err.Message();
  }
}

TEST(WALRecoveryTest, DamagedLogsAreRefusedWithoutChangingTheFile) {
  // Unlike a wrong entry checksum, which just ends up with that page not replayed, these break the
  // chain itself. Page 5 links back to 4, or page 4 links to 500 although pages end at 6, or to
  // data page 2.
  struct Case {
    const char* name;
    std::function<void(std::span<uint8_t>)> damage;
  } cases[] = {
      {"first page is not a log page", [](std::span<uint8_t> log) { log[0] = page::DataIndex; }},
      {"links loop", [](std::span<uint8_t> log) { util::StoreLE32(log, page::PageSize + walContNextOff, 4); }},
      {"link past the allocated range", [](std::span<uint8_t> log) { util::StoreLE32(log, walFirstNextOff, 500); }},
      {"link to a page that is not a log page",
       [](std::span<uint8_t> log) { util::StoreLE32(log, walFirstNextOff, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InRangeLog t;
    t.Build(true, c.damage);
    // Taken after the damage. The final comparison therefore demands that the chain is checked
    // before recovery writes anything.
    std::vector<uint8_t> before = t.fs.Contents(kPath);
    auto [s, err] = PageStore::Open(kPath, {&t.fs});
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    EXPECT_TRUE(t.fs.Contents(kPath) == before);
  }
}

// A committed log past the allocated range, in a file of an earlier version, whose images
// or header image break the bounds of the state it leads to: damage, which both a
// read-write and a read-only open refuse, leaving the file as it was.
TEST(WALRecoveryTest, ALoggedStateOutOfBoundsIsRefusedByEveryOpen) {
  struct Case {
    const char* name;
    uint32_t page;                           // the logged image's page (0: NextFreePage + 50)
    std::function<void(HeaderPage&)> image;  // made to the logged header image
  } cases[] = {
      {"an image of a page past the logged NextFreePage", 0, [](HeaderPage&) {}},
      {"an image of page 1", 1, [](HeaderPage&) {}},
      {"a header image whose table page lies past its NextFreePage", 2,
       [](HeaderPage& h) { h.TablePage = h.NextFreePage + 7; }},
      {"a header image counting more free pages than it allocates", 2,
       [](HeaderPage& h) { h.FreePageCount = h.NextFreePage; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    {
      auto [s, err] = PageStore::Open(kPath, {&fs});
      ASSERT_FALSE(err);
      s->Handle().NewPage();
      ASSERT_FALSE(s->Close());
    }
    {
      auto [f, err] = PageFile::Open(kPath, fs);
      ASSERT_FALSE(err);
      // Laid out as an earlier version left it: one header without slot fields, no slot 1.
      HeaderPage h = f->ReadHeader().first;
      h.SlotFormat = 0;
      h.SlotSequence = 0;
      ASSERT_FALSE(f->WriteRunDirect(1, Bytes(page::PageSize, 0), platform::SyncDue::Later));
      HeaderPage logged = h;
      c.image(logged);
      WALWriter w(h.NextTxnID);
      w.RecordPage(c.page == 0 ? h.NextFreePage + 50 : c.page, Own(DataPage(2, 50, 7)));
      w.RecordPage(0, Own(HeaderImage(logged)));
      ASSERT_FALSE(w.WriteLog(*f, h.NextFreePage, true));
      h.FirstWALPage = h.NextFreePage;
      h.LastWALPage = h.NextFreePage + w.LogPageCount() - 1;
      ASSERT_FALSE(f->WriteHeader(h));
      ASSERT_FALSE(f->Close());
    }
    const std::vector<uint8_t> before = fs.Contents(kPath);
    for (bool readOnly : {true, false}) {
      SCOPED_TRACE(readOnly ? "read-only" : "read-write");
      StoreOptions o{&fs};
      o.readOnly = readOnly;
      auto [s, err] = PageStore::Open(kPath, o);
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(err.IsCorrupt()) << err.Message();
      EXPECT_TRUE(fs.Contents(kPath) == before);
    }
  }
}

// A committed log past the allocated range, in a file of an earlier version whose header
// counts the log's pages and records their checksum: recovery rewrites that header, its
// only copy, in place. A power cut tearing the write at any 512-byte sector (or at any
// other point of the recovery) leaves a file that opens and holds the committed state.
TEST(WALRecoveryTest, PowerCutTearingTheRewrittenHeaderOfAnEarlierVersion) {
  FaultFS base;
  {
    auto [s, err] = PageStore::Open(kPath, {&base});
    ASSERT_FALSE(err);
    s->Handle().NewPage();
    ASSERT_FALSE(s->Close());
  }
  const Bytes image = DataPage(2, 60, 7);
  {
    auto [f, err] = PageFile::Open(kPath, base);
    ASSERT_FALSE(err);
    // Laid out as an earlier version left it: one header without slot fields, no slot 1.
    HeaderPage h = f->ReadHeader().first;
    h.SlotFormat = 0;
    h.SlotSequence = 0;
    ASSERT_FALSE(f->WriteRunDirect(1, Bytes(page::PageSize, 0), platform::SyncDue::Later));
    HeaderPage logged = h;
    logged.TableCount = 5;
    WALWriter w(h.NextTxnID);
    w.RecordPage(2, Own(image));
    w.RecordPage(0, Own(HeaderImage(logged)));
    uint32_t crc = 0;
    ASSERT_FALSE(w.WriteLog(*f, h.NextFreePage, true, &crc));
    h.FirstWALPage = h.NextFreePage;
    h.LastWALPage = h.NextFreePage + w.LogPageCount() - 1;
    h.LogPages = w.LogPageCount();
    h.LogChecksum = crc;
    ASSERT_FALSE(f->WriteHeader(h));
    ASSERT_FALSE(f->Sync());
    ASSERT_FALSE(f->Close());
  }
  for (int64_t crash = 0;; crash++) {
    SCOPED_TRACE("crash after " + std::to_string(crash));
    ASSERT_LT(crash, 50);
    std::unique_ptr<FaultFS> fs = base.Fork();
    fs->CrashAfter(crash);
    bool recovered = false;
    {
      auto [s, err] = PageStore::Open(kPath, {fs.get()});
      const Error cerr = s ? s->Close() : err;
      recovered = !cerr && !fs->Frozen();
    }
    for (uint64_t seed = 0; seed < 16; seed++) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::unique_ptr<FaultFS> cut = fs->Fork();
      cut->PowerCut(seed, FaultFS::Cut::RandomSectors);
      auto [s, err] = PageStore::Open(kPath, {cut.get()});
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(s->Header().TableCount, 5u);
      page::PageBuf buf;
      ASSERT_FALSE(s->Handle().ReadPage(2, buf));
      EXPECT_TRUE(test::SameImage(buf, image));
      ASSERT_FALSE(s->Close());
    }
    if (recovered) break;
  }
}

// A log past the allocated range from another transaction is never replayed.
TEST(WALRecoveryTest, StaleLogPastTheEndIsDiscarded) {
  FaultFS fs;
  Bytes v1 = DataPage(2, 50, 1), stale = DataPage(2, 50, 9);
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    s->Handle().NewPage();
    ASSERT_FALSE(s->Handle().SavePage(2, page::ConstPageSpan(v1.data(), page::PageSize)));
    ASSERT_FALSE(s->Close());
  }
  auto [f, err] = PageFile::Open(kPath, fs);
  ASSERT_FALSE(err);
  HeaderPage h = f->ReadHeader().first;
  // Tries both neighbours of the expected number, so neither an older nor a newer log may pass.
  for (uint64_t txn : {h.NextTxnID - 1, h.NextTxnID + 1}) {
    SCOPED_TRACE(txn);
    WALWriter w(txn);
    w.RecordPage(2, Own(stale));
    w.RecordPage(0, Own(HeaderImage(h)));
    ASSERT_FALSE(w.WriteLog(*f, h.NextFreePage, true));
    // `named` is the header as it stands with a log pending; `h` stays untouched as the state
    // recovery must return to.
    HeaderPage named = h;
    named.FirstWALPage = h.NextFreePage;
    named.LastWALPage = h.NextFreePage + 1;
    ASSERT_FALSE(f->WriteHeader(named));
    ASSERT_FALSE(f->Sync());
    HeaderPage got = named;
    ASSERT_FALSE(RecoverWAL(*f, got));
    // Equality with `h` means the log fields are cleared and, unlike with a log inside the
    // allocated range, no pages are added to the free list.
    EXPECT_EQ(got, h);
    page::PageBuf buf;
    ASSERT_FALSE(f->ReadPageDirect(2, buf));
    EXPECT_TRUE(test::SameImage(buf, v1));
  }
}

}  // namespace
}  // namespace vorn::core
