// Packed log pages: several entries to a log page, read back exactly, bounded against
// the page, and covered by the log checksum up to their used length, so that a power
// cut that loses a 4 KiB unit of a log written over an older one never replays the older
// one's entries.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/byte_order.h"
#include "platform/crc32.h"
#include "storage/wal_recovery.h"
#include "storage/wal_writer.h"
#include "tests/storage/store_model.h"

namespace vorn::core {
namespace {

using test::FaultFS;
using namespace storetest;  // NOLINT

// A data page of `use` bytes in use whose bytes past the page header are `fill` plus
// their offset (never zero), or a freed page (`use` 0) linking to `link`.
page::PageBuf Image(uint32_t id, uint32_t use, uint8_t fill, uint32_t link = 0) {
  page::PageBuf b{};
  if (use == 0) {
    util::StoreBE32(b, 0, link);
    return b;
  }
  page::PageHdr hdr(b);
  hdr.SetType(page::DataIndex);
  hdr.SetPageID(id);
  hdr.SetUseSize(use);
  for (uint32_t k = page::PageHdrSize; k < use; k++) b[k] = static_cast<uint8_t>(((fill + k) % 255) + 1);
  return b;
}

std::unique_ptr<page::PageBuf> Own(const page::PageBuf& b) { return std::make_unique<page::PageBuf>(b); }

struct Recorded {
  uint32_t id;
  page::PageBuf image;
};

// Writes a packed log of images (and checksum entries) at page 10 of a new file.
std::unique_ptr<PageFile> WritePacked(FaultFS& fs, const std::vector<Recorded>& images, size_t checks,
                                      uint32_t& pages, uint32_t* metaCRC = nullptr) {
  auto [f, err] = PageFile::Open("/db/log.vorn", fs);
  EXPECT_FALSE(err);
  WALWriter w(7, LogLayout::Packed);
  for (const Recorded& r : images) w.RecordPage(r.id, Own(r.image));
  for (size_t c = 0; c < checks; c++) w.RecordChecksum(static_cast<uint32_t>(1000 + c), static_cast<uint32_t>(c * 77));
  pages = w.LogPageCount();
  EXPECT_FALSE(w.WriteLog(*f, 10, true, nullptr, metaCRC));
  return std::move(f);
}

// Logs of many shapes come back image for image: freed pages (with and without a link),
// small and full images, images split over two log pages, checksum entries after them.
TEST(PackedLogTest, EntriesShareLogPagesAndReadBackExactly) {
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    std::vector<uint32_t> uses;  // 0 = a freed page
    size_t checks;
    uint32_t wantPages;
  } cases[] = {
      {"1000 freed pages", std::vector<uint32_t>(1000, 0), 0, 1},
      {"small images", {40, 300, 2000, 9000, 64}, 3, 1},
      {"full images split over pages", {page::PageSize, page::PageSize, page::PageSize, 100}, 0, 4},
      {"a split leaves at least walMinSplit bytes", {page::PageSize - walFirstHdr - 200, 5000}, 0, 2},
      {"checksum entries fill pages", {100}, 3000, 3},
      {"checksum entries only", {}, 1362, 1},
      // A page ended within a meta's length of its end has no room left, not even for an
      // entry without stored bytes (a freed page whose link is 0).
      {"a freed page after an image that fills the page", {walFirstRoom, 0}, 0, 2},
      {"a freed page after an image that leaves 5 bytes", {walFirstRoom - 5, 0}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recorded> images;
    for (size_t i = 0; i < c.uses.size(); i++) {
      const uint32_t id = static_cast<uint32_t>(2 + i);
      images.push_back({id, Image(id, c.uses[i], static_cast<uint8_t>(rng()), i % 2 == 0 ? id + 1 : 0)});
    }
    FaultFS fs;
    uint32_t pages = 0, metaCRC = 0;
    auto f = WritePacked(fs, images, c.checks, pages, &metaCRC);
    EXPECT_EQ(pages, c.wantPages);
    ParsedLog log = ReadLog(*f, 10, 10 + pages);
    ASSERT_FALSE(log.err) << log.err.Message();
    EXPECT_TRUE(log.complete);
    EXPECT_EQ(log.metaChecksum, metaCRC);
    EXPECT_EQ(log.checks.size(), c.checks);
    ASSERT_EQ(log.entries.size(), images.size());
    for (size_t i = 0; i < images.size(); i++) {
      EXPECT_EQ(log.entries[i].pageID, images[i].id);
      EXPECT_TRUE(std::equal(images[i].image.begin(), images[i].image.end(), log.entries[i].data.begin()))
          << "image " << i;
    }
    // Every page is marked packed, ends its entries at UseSize and is covered up to it.
    std::vector<uint8_t> file = fs.Contents("/db/log.vorn");
    for (uint32_t k = 0; k < pages; k++) {
      std::span<const uint8_t> pg(file.data() + PageOffset(10 + k), page::PageSize);
      EXPECT_EQ(pg[walLayoutOff], walPackedMark);
      const uint32_t use = util::LoadLE32(pg, 16);
      EXPECT_TRUE(std::all_of(pg.begin() + use, pg.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(LogMetaBytes(pg, k == 0).size(), use);
    }
  }
}

// A commit whose first logged image ends the log page exactly, followed by a page freed
// onto an empty free list (a trunk of zeros, logged without stored bytes), commits and
// reopens as committed.
TEST(PackedLogTest, AFreedPageAfterAFilledLogPageCommits) {
  FaultFS fs;
  Model m;
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    const page::HandleDb& h = s->Handle();
    const uint32_t a = h.NewPage(), b = h.NewPage();
    for (uint32_t id : {a, b}) {
      m.pages[id] = Image(id, 100, 1);
      ASSERT_FALSE(h.SavePage(id, m.pages[id]));
    }
    ASSERT_FALSE(s->Commit());
    m.pages[a] = Image(a, walFirstRoom, 2);
    ASSERT_FALSE(h.SavePage(a, m.pages[a]));
    h.FreePage(b);
    m.pages.erase(b);
    ASSERT_FALSE(s->Commit());
    fs.CrashAfter(0);
  }
  fs.PowerCut(1, FaultFS::Cut::DropAll);
  ExpectState(fs, m);
}

// Every count, length and offset of a packed page is bounded against the page: damage
// makes the log incomplete or refused, never read past the page or taken as whole.
TEST(PackedLogTest, DamagedPackedPagesAreNeverTakenAsWhole) {
  using Damage = std::function<void(std::span<uint8_t>)>;
  const uint32_t e0 = walFirstHdr;  // the first entry
  struct Case {
    const char* name;
    Damage damage;
  } cases[] = {
      {"UseSize past the page", [](std::span<uint8_t> p) { util::StoreLE32(p, 16, page::PageSize + 1); }},
      {"UseSize inside the header", [](std::span<uint8_t> p) { util::StoreLE32(p, 16, 20); }},
      {"UseSize short of the entries", [](std::span<uint8_t> p) { util::StoreLE32(p, 16, util::LoadLE32(p, 16) - 1); }},
      {"UseSize past the entries", [](std::span<uint8_t> p) { util::StoreLE32(p, 16, util::LoadLE32(p, 16) + 12); }},
      {"count above the entries", [](std::span<uint8_t> p) { util::StoreLE16(p, walFirstCountOff, 60000); }},
      {"count below the entries", [](std::span<uint8_t> p) { util::StoreLE16(p, walFirstCountOff, 2); }},
      {"length past UseSize", [=](std::span<uint8_t> p) { util::StoreLE32(p, e0 + 4, 0x3FFFFFFF); }},
      {"continued part in the middle",
       [=](std::span<uint8_t> p) { util::StoreLE32(p, e0 + 4, util::LoadLE32(p, e0 + 4) | walContinued); }},
      {"unknown layout mark", [](std::span<uint8_t> p) { p[walLayoutOff] = 0x51; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    uint32_t pages = 0;
    std::vector<Recorded> images;
    for (uint32_t id = 2; id < 6; id++) images.push_back({id, Image(id, 100 * id, 1)});
    WritePacked(fs, images, 2, pages).reset();
    ASSERT_EQ(pages, 1u);
    std::vector<uint8_t> file = fs.Contents("/db/log.vorn");
    c.damage(std::span<uint8_t>(file).subspan(PageOffset(10), page::PageSize));
    fs.SetContents("/db/log.vorn", file);
    auto [f, err] = PageFile::Open("/db/log.vorn", fs);
    ASSERT_FALSE(err);
    ParsedLog log = ReadLog(*f, 10, 11);
    EXPECT_TRUE(log.err || !log.complete) << "damage went unnoticed";
  }
}

// Pages 2..5 hold images whose packed log entries end exactly on 4 KiB unit bounds: the
// four fill the first log page. Each commit rewrites all four with the same shape.
constexpr uint32_t kUses[] = {4096 - walFirstHdr - walEntryMeta, 4096 - walEntryMeta, 4096 - walEntryMeta,
                              4096 - walEntryMeta};

Model Version(uint32_t v) {
  Model m;
  for (uint32_t i = 0; i < 4; i++) m.pages[2 + i] = Image(2 + i, kUses[i], static_cast<uint8_t>(v * 40 + i));
  m.tableCount = v;
  return m;
}

void Save(PageStore& s, const Model& m) {
  for (const auto& [id, img] : m.pages) ASSERT_FALSE(s.Handle().SavePage(id, img));
  s.Header().TableCount = m.tableCount;
}

// The store's state as an open sees it, compared with m.
void ExpectOpensAt(FaultFS& fs, const Model& m, bool readOnly) {
  StoreOptions o{&fs};
  o.readOnly = readOnly;
  auto [s, err] = PageStore::Open(kPath, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s->Header().TableCount, m.tableCount);
  page::PageBuf buf;
  for (const auto& [id, img] : m.pages) {
    ASSERT_FALSE(s->Handle().ReadPage(id, buf)) << "page " << id;
    EXPECT_TRUE(test::SameImage(buf, img)) << "page " << id << " is not of version " << m.tableCount;
  }
  ASSERT_FALSE(s->Close());
}

// Commits versions 1..3 of the four pages, then version 4 with the file system armed to
// freeze after `crashAfter` writes and syncs (-1 = never); true when commit 4 returned
// success. logAt receives the log page each commit's slot names.
bool RunToCommitFour(FaultFS& fs, int64_t crashAfter, std::vector<uint32_t>* logAt = nullptr) {
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  for (int i = 0; i < 4; i++) s->Handle().NewPage();
  auto slotLog = [&]() {
    std::vector<uint8_t> file = fs.Contents(kPath);
    HeaderPage a = HeaderPage::Unmarshal(file);
    HeaderPage b = HeaderPage::Unmarshal(std::span<const uint8_t>(file).subspan(PageOffset(1)));
    return (a.SlotSequence > b.SlotSequence ? a : b).FirstWALPage;
  };
  for (uint32_t v = 1; v <= 3; v++) {
    Save(*s, Version(v));
    EXPECT_FALSE(s->Commit());
    if (logAt != nullptr) logAt->push_back(slotLog());
  }
  Save(*s, Version(4));
  fs.CrashAfter(crashAfter);
  const bool ok = !s->Commit() && !fs.Frozen();
  if (logAt != nullptr) logAt->push_back(slotLog());
  fs.CrashAfter(0);  // the power goes before the store is dropped
  return ok;
}

// The log of commit 4 is written over the log page of commit 2, entry for entry with the
// same lengths and each entry ending on a 4 KiB unit bound. A power cut that keeps the
// slot naming it and loses one unit of it leaves commit 2's entry there, passing its own
// CRC-32: only the log checksum's coverage of the page up to its UseSize tells. In every
// cut mode at every write and sync of commit 4, read-only and read-write opens find
// exactly version 3 or version 4 (4 when the commit returned), byte for byte.
TEST(PackedLogTest, APowerCutNeverReplaysAnOlderLogUnderANewOne) {
  {
    // The shape the test relies on.
    FaultFS fs;
    std::vector<uint32_t> logAt;
    ASSERT_TRUE(RunToCommitFour(fs, -1, &logAt));
    ASSERT_EQ(logAt.size(), 4u);
    EXPECT_EQ(logAt[3], logAt[1]) << "commit 4's log lies on commit 2's";
    EXPECT_NE(logAt[3], logAt[2]);
    std::vector<uint8_t> file = fs.Contents(kPath);
    std::span<const uint8_t> pg(file.data() + PageOffset(logAt[3]), page::PageSize);
    EXPECT_EQ(pg[walLayoutOff], walPackedMark);
    EXPECT_EQ(util::LoadLE16(pg, walFirstCountOff), 4u);
    EXPECT_EQ(util::LoadLE32(pg, 16), page::PageSize) << "the entries end on unit bounds";
    EXPECT_EQ(util::LoadLE32(pg, walFirstNextOff), 0u) << "one log page";
  }
  int dropOneUnitCuts = 0;
  for (int64_t crash = 0;; crash++) {
    ASSERT_LT(crash, 20);
    FaultFS fs;
    const bool acknowledged = RunToCommitFour(fs, crash);
    using Cut = FaultFS::Cut;
    std::vector<std::tuple<Cut, uint64_t, uint64_t>> cuts = {
        {Cut::DropAll, 0, 1},       {Cut::KeepAll, 0, 1},       {Cut::Random, 0, 1},
        {Cut::Random, 0, 2},        {Cut::RandomSectors, 0, 1}, {Cut::RandomSectors, 0, 2}};
    for (uint64_t k = 1; k < fs.PendingWrites(); k++) cuts.push_back({Cut::KeepNewest, k, 1});
    for (uint64_t u = 0; u < fs.PendingUnits(); u++) cuts.push_back({Cut::DropOneUnit, u, 1});
    for (const auto& [mode, arg, seed] : cuts) {
      SCOPED_TRACE("crash after " + std::to_string(crash) + " mode " + std::to_string(static_cast<int>(mode)) +
                   " arg " + std::to_string(arg));
      dropOneUnitCuts += mode == Cut::DropOneUnit;
      std::unique_ptr<FaultFS> cut = fs.Fork();
      cut->PowerCut(seed, mode, arg);
      uint32_t got = 0;
      {
        StoreOptions ro{cut.get()};
        ro.readOnly = true;
        auto [s, err] = PageStore::Open(kPath, ro);
        ASSERT_FALSE(err) << err.Message();
        got = s->Header().TableCount;
      }
      ASSERT_TRUE(got == 4 || (got == 3 && !acknowledged)) << "opened at version " << got;
      ExpectOpensAt(*cut, Version(got), true);
      ExpectOpensAt(*cut, Version(got), false);
      ExpectOpensAt(*cut, Version(got), false);
      if (HasFatalFailure()) return;
    }
    if (acknowledged) break;
  }
  EXPECT_GT(dropOneUnitCuts, 0);
}

}  // namespace
}  // namespace vorn::core
