// The integrity check over the small file with every index kind: sound as written and
// after row changes, and each kind of damage a file can carry reported with its page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "db/db_impl.h"
#include "platform/crc32.h"
#include "storage/header_page.h"
#include "storage/page_checksum.h"
#include "tests/damage/damaged_file.h"
#include "vorn/check.h"

namespace vorn::test {
namespace {

uint64_t PageAt(uint32_t id) { return 4096 + uint64_t{id - 1} * page::PageSize; }

// Where the small file keeps its structures.
struct Layout {
  uint32_t tablePage = 0, tableOffset = 0;
  uint32_t entry[5] = {};  // entry page of each index, in kEveryIndex order
  uint32_t timeDataPage = 0;
  uint32_t heapPage = 0, firstDataPage = 0;  // the table's, from its creation
};

Layout LayoutOf(const std::vector<uint8_t>& image) {
  Layout l;
  FaultFS fs;
  fs.SetContents(kDamagePath, image);
  Options o = DamageOpts(fs);
  o.readOnly = true;
  auto [db, err] = DB::Open(kDamagePath, o);
  EXPECT_FALSE(err) << err.Message();
  if (err) return l;
  const core::TableState& t = internal::TableImpl::Of(*db->GetTable("Rows")).state;
  l.tablePage = t.tablePageID;
  l.tableOffset = t.tableStartOffset;
  l.heapPage = t.info.FirstHeap;
  l.firstDataPage = t.info.FirstData;
  for (size_t i = 0; i < kEveryIndex.size(); i++) {
    for (const core::IndexMeta& m : t.indexMeta.Metas())
      if (m.Name() == kEveryIndex[i].name) l.entry[i] = m.EntryPage;
  }
  // The time chain's first entry names its first data page (last 4 bytes, big-endian).
  l.timeDataPage = util::LoadBE32(std::span<const uint8_t>(image), PageAt(l.entry[0]) + 32 + 8);
  return l;
}

std::span<uint8_t> PageOf(std::vector<uint8_t>& img, uint32_t id) {
  return std::span<uint8_t>(img).subspan(PageAt(id), page::PageSize);
}

// A page changed by a writer that knew what it did: its checksum holds again.
void Seal(std::vector<uint8_t>& img, uint32_t id) {
  page::StampChecksum(page::PageSpan(img.data() + PageAt(id), page::PageSize));
}
void SealHeader(std::vector<uint8_t>& img) {
  std::span<uint8_t> slot(img.data(), 4096);
  util::StoreLE32(slot, core::HeaderChecksumOff, 0);
  util::StoreLE32(slot, core::HeaderChecksumOff, platform::Crc32(slot));
}

// Appends a free-list trunk page to the file and makes it the whole free list: its leaves
// are the ids given (0: a page appended after it), its leaf list's CRC broken on request.
void AddTrunk(std::vector<uint8_t>& img, std::vector<uint32_t> leaves, bool badCRC) {
  const uint32_t trunk = util::LoadLE32(std::span<const uint8_t>(img), 12);
  uint32_t nfp = trunk + 1;
  for (uint32_t& leaf : leaves)
    if (leaf == 0) leaf = nfp++;
  util::StoreLE32(std::span<uint8_t>(img), 12, nfp);
  img.resize(PageAt(nfp), 0);
  std::span<uint8_t> p = PageOf(img, trunk);
  for (size_t i = 0; i < leaves.size(); i++) util::StoreBE32(p, core::TrunkLeavesOff + 4 * i, leaves[i]);
  util::StoreBE32(p, 4, static_cast<uint32_t>(leaves.size()));
  util::StoreBE32(p, 8, platform::Crc32(p.subspan(core::TrunkLeavesOff, 4 * leaves.size())) ^ (badCRC ? 1u : 0u));
  util::StoreLE32(std::span<uint8_t>(img), 40, trunk);                                       // FreePageStart
  util::StoreLE32(std::span<uint8_t>(img), 44, 1 + static_cast<uint32_t>(leaves.size()));  // FreePageCount
  SealHeader(img);
}

CheckReport CheckImage(const std::vector<uint8_t>& image) {
  FaultFS fs;
  fs.SetContents(kDamagePath, image);
  auto [rep, err] = CheckFile(kDamagePath, DamageOpts(fs));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(fs.Contents(kDamagePath), image) << "the check wrote to the file";
  return rep;
}

std::string Problems(const CheckReport& r) {
  std::string s;
  for (const CheckProblem& p : r.problems) s += "  " + p.Text() + "\n";
  return s;
}

TEST(Check, TheSmallFileIsSound) {
  const SmallFile& f = TheSmallFile();
  ASSERT_FALSE(f.image.empty());
  CheckReport rep = CheckImage(f.image);
  EXPECT_TRUE(rep.ok()) << Problems(rep);
  EXPECT_EQ(rep.rows, uint64_t{kRows});
  EXPECT_EQ(rep.tables, 1u);
}

// DB::Check sees the uncommitted state of a database open for writing, after inserts,
// updates and deletes through every index (a primary delete frees its data page).
TEST(Check, SoundAfterRowChangesBeforeAndAfterCommit) {
  FaultFS fs;
  fs.SetContents(kDamagePath, TheSmallFile().image);
  auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
  ASSERT_FALSE(err) << err.Message();
  Table* t = db->GetTable("Rows");
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_FALSE(t->InsertRow(Values(SmallRow(100 + i))).second);
  ASSERT_FALSE(t->DeleteRow(kPrimary.name, KeyOf(kPrimary, SmallRow(3))));
  ASSERT_FALSE(t->DeleteRow(kCompose.name, KeyOf(kCompose, SmallRow(150))));
  Row moved = SmallRow(5);
  moved.ts = 5;
  ASSERT_FALSE(t->UpdateRow(kBTree.name, KeyOf(kBTree, SmallRow(5)), Values(moved)));
  auto [before, berr] = db->Check();
  ASSERT_FALSE(berr) << berr.Message();
  EXPECT_TRUE(before.ok()) << Problems(before);
  EXPECT_EQ(before.rows, uint64_t{kRows + 300 - 2});
  ASSERT_FALSE(db->Commit());
  auto [after, aerr] = db->Check();
  ASSERT_FALSE(aerr);
  EXPECT_TRUE(after.ok()) << Problems(after);
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(db->Check().second, ErrClosed);
  CheckReport closed = CheckImage(fs.Contents(kDamagePath));
  EXPECT_TRUE(closed.ok()) << Problems(closed);
}

struct Damage {
  std::string name;
  std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
  // Each must appear in a problem's text, on a problem of the page given (0: any page).
  std::function<uint32_t(const Layout&)> page;
  std::string says;
};

TEST(Check, ReportsEveryKindOfDamage) {
  const SmallFile& f = TheSmallFile();
  ASSERT_FALSE(f.image.empty());
  const Layout l = LayoutOf(f.image);
  ASSERT_NE(l.entry[3], 0u);
  const std::vector<Damage> cases = {
      {"a tree's page also on the free list",
       [](auto& img, const Layout& l) {
         util::StoreLE32(std::span<uint8_t>(img), 40, l.entry[3]);  // FreePageStart
         util::StoreLE32(std::span<uint8_t>(img), 44, 1);           // FreePageCount
         SealHeader(img);
       },
       [](const Layout& l) { return l.entry[3]; }, "used twice: by the free list and by B+tree index idx_Age"},
      {"a free-list leaf that is a tree's page",
       [](auto& img, const Layout& l) { AddTrunk(img, {l.entry[3]}, false); },
       [](const Layout& l) { return l.entry[3]; }, "used twice: by the free list and by B+tree index idx_Age"},
      {"a free-list trunk whose leaf list fails its checksum",
       [](auto& img, const Layout&) { AddTrunk(img, {0}, true); },
       [&](const Layout&) { return f.pages + 1; }, "leaf list fails its checksum"},
      {"a lost page",
       [](auto& img, const Layout&) {
         const uint32_t nfp = util::LoadLE32(std::span<const uint8_t>(img), 12);
         util::StoreLE32(std::span<uint8_t>(img), 12, nfp + 1);
         img.resize(PageAt(nfp + 1), 0);
         SealHeader(img);
       },
       [&](const Layout&) { return f.pages + 1; }, "not used by any structure and not on the free list (lost)"},
      {"a row missing from one index",
       [](auto& img, const Layout& l) {
         auto p = PageOf(img, l.entry[3]);  // the B+tree's root leaf loses its last entry
         const uint32_t n = util::LoadLE32(p, 24), len = util::LoadLE16(p, 22);
         util::StoreLE32(p, 24, n - 1);
         util::StoreLE32(p, 16, 32 + (n - 1) * len);
         std::fill_n(p.begin() + 32 + (n - 1) * len, len, 0);
         Seal(img, l.entry[3]);
       },
       [](const Layout& l) { return l.entry[3]; }, "row id 12 is missing from the index"},
      {"an index entry naming no row",
       [](auto& img, const Layout& l) {
         // The composite chain's first entry names id 999 (its id lies before the holding key).
         auto p = PageOf(img, l.entry[4]);
         util::StoreBE64(p, 32 + util::LoadLE16(p, 22) - 16, 999);
         Seal(img, l.entry[4]);
       },
       [](const Layout& l) { return l.entry[4]; }, "names row id 999, which the table does not hold"},
      {"a row count off by one",
       [](auto& img, const Layout& l) {
         auto p = PageOf(img, l.tablePage);
         util::StoreLE64(p, l.tableOffset + 32, kRows + 1);
         Seal(img, l.tablePage);
       },
       [](const Layout& l) { return l.tablePage; }, "its record counts 13 rows, time index idx_Ts of table Rows stores 12"},
      {"a looping chain",
       [](auto& img, const Layout& l) {
         util::StoreLE32(PageOf(img, l.entry[0]), 12, l.entry[0]);  // NextPage: itself
         Seal(img, l.entry[0]);
       },
       [](const Layout& l) { return l.entry[0]; }, "time index idx_Ts of table Rows: corrupt page"},
      {"a data page named by two indexes",
       [](auto& img, const Layout& l) {
         auto p = PageOf(img, l.entry[1]);  // the primary tree's first entry names the time index's page
         util::StoreBE32(p, 32 + 8, l.timeDataPage);
         Seal(img, l.entry[1]);
       },
       [](const Layout& l) { return l.timeDataPage; }, "used twice: by data page of time index idx_Ts"},
      {"a row on a page of another key range",
       [](auto& img, const Layout& l) {
         // The primary tree's first entry claims keys from the largest on: the rows of its
         // page lie below the range it leads to.
         util::StoreBE64(PageOf(img, l.entry[1]), 32, UINT64_MAX);
         Seal(img, l.entry[1]);
       },
       [](const Layout&) { return 0u; }, "on a page its tree entry does not lead to"},
      {"an index defined past the table's next row id",
       [](auto& img, const Layout& l) {
         // idx_Age's FirstRowID (its record is the fourth) at 1000: no row is expected there.
         const uint32_t cat = util::LoadLE32(PageOf(img, l.tablePage), l.tableOffset + 64);
         auto rec = PageOf(img, cat).subspan(20 + 3 * 60, 60);
         util::StoreLE32(rec, 56, (util::LoadLE32(rec, 56) & 0xFF) | (1000u << 8));
         Seal(img, cat);
       },
       [](const Layout& l) { return l.entry[3]; }, "B+tree index idx_Age of table Rows: defined from row id 1000, above the table's next row id 13"},
      {"a header counting a free page the list does not hold",
       [](auto& img, const Layout&) {
         util::StoreLE32(std::span<uint8_t>(img), 44, 1);
         SealHeader(img);
       },
       [](const Layout&) { return 0u; }, "the header counts 1 free pages, the free list holds 0"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> img = f.image;
    d.apply(img, l);
    CheckReport rep = CheckImage(img);
    const uint32_t want = d.page(l);
    bool found = false;
    for (const CheckProblem& p : rep.problems) {
      found |= p.what.find(d.says) != std::string::npos && (want == 0 || p.page == want);
    }
    EXPECT_TRUE(found) << "want on page " << want << ": " << d.says << "\ngot:\n" << Problems(rep);
  }
}

// Sets the entry length of tree node id to len, keeping its used bytes (the count is what
// they hold at that length), as a writer of another entry length would leave it.
void SetEntryLen(std::vector<uint8_t>& img, uint32_t id, uint16_t len) {
  auto p = PageOf(img, id);
  const uint32_t bytes = util::LoadLE32(p, 16) - 32;
  util::StoreLE16(p, 22, len);
  util::StoreLE32(p, 24, bytes / len);
  util::StoreLE32(p, 16, 32 + bytes / len * len);
  Seal(img, id);
}

// A secondary tree whose entries are too short for a key and an id (a damaged entry
// length, at the root or at a node below it) is reported, not read as keys: before, the
// check took the key of each such entry as its length less 8, and crashed.
TEST(Check, ReportsSecondaryEntriesTooShortForAKey) {
  const SmallFile big = BuildSmallFile(2000);  // idx_Age: a root over three leaves
  ASSERT_FALSE(big.image.empty());
  struct Case {
    const char* what;
    const std::vector<uint8_t>* image;
    uint16_t len;
    bool belowRoot;
    const char* says;
  } cases[] = {
      {"root leaf of 6-byte entries", &TheSmallFile().image, 6, false, "entry length leaves no key"},
      {"root leaf of 5-byte entries", &TheSmallFile().image, 5, false, "entry length leaves no key"},
      {"leaf of 6-byte entries below the root", &big.image, 6, true, "bad entry length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = *c.image;
    const Layout l = LayoutOf(img);
    uint32_t node = l.entry[3];
    if (c.belowRoot) {
      auto root = PageOf(img, node);
      ASSERT_EQ(root[28], 0) << "the root is a leaf";
      const uint16_t len = util::LoadLE16(root, 22);
      node = util::LoadBE32(root, 32 + len - 4);  // the first child
    }
    SetEntryLen(img, node, c.len);
    CheckReport rep = CheckImage(img);
    bool found = false;
    for (const CheckProblem& p : rep.problems) found |= p.page == node && p.what.find(c.says) != std::string::npos;
    EXPECT_TRUE(found) << "want on page " << node << ": " << c.says << "\ngot:\n" << Problems(rep);
  }
}

// An index entry written twice (the last one of the root leaf or entry page repeated
// after it) names a row that each of them gives its key: a scan through the index
// returns that row twice. Before, the check counted the row held and passed the file.
TEST(Check, ReportsARowNamedByTwoEntriesOfOneIndex) {
  for (size_t ix : {size_t{2}, size_t{3}, size_t{4}}) {  // string, B+tree, composite
    SCOPED_TRACE(kEveryIndex[ix].name);
    std::vector<uint8_t> img = TheSmallFile().image;
    const Layout l = LayoutOf(img);
    auto p = PageOf(img, l.entry[ix]);
    ASSERT_EQ(p[28], 1) << "a single leaf or chain page";
    const uint32_t n = util::LoadLE32(p, 24), len = util::LoadLE16(p, 22);
    std::copy_n(p.begin() + 32 + (n - 1) * len, len, p.begin() + 32 + n * len);
    util::StoreLE32(p, 24, n + 1);
    util::StoreLE32(p, 16, 32 + (n + 1) * len);
    Seal(img, l.entry[ix]);
    CheckReport rep = CheckImage(img);
    ASSERT_EQ(rep.problems.size(), 1u) << Problems(rep);
    EXPECT_EQ(rep.problems[0].page, l.entry[ix]);
    EXPECT_NE(rep.problems[0].what.find("is named by a second entry"), std::string::npos)
        << Problems(rep);
  }
}

// A composite entry over a dynamic field whose slot's last 4 bytes differ from its row's:
// they take no part in the entries' order, but a lookup by the row's key matches them and
// finds nothing. Patched in the row's page or in the entry's, the file is damaged either
// way; before, the check compared the entry by its whole 8-byte words and passed it.
TEST(Check, ReportsACompositeEntryDifferingInItsLastBytes) {
  FaultFS fs;
  const std::string slot = "abcdefghWXYZ";
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("Dyn", std::vector<FieldInfo>{{FieldType_8byte, "TS"}, {FieldType_Dynamicbyte, "D"}});
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("d", IndexTypeCompose, {1}));
    ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{7}}, {"D", Bytes(slot.begin(), slot.end())}}).second);
    ASSERT_FALSE(db->Close());
  }
  const std::vector<uint8_t> sound = fs.Contents(kDamagePath);
  ASSERT_TRUE(CheckImage(sound).ok()) << Problems(CheckImage(sound));
  int patched = 0;
  for (auto at = sound.begin(); (at = std::search(at, sound.end(), slot.begin(), slot.end())) != sound.end(); ++at) {
    const uint64_t off = static_cast<uint64_t>(at - sound.begin());
    if (off < 4096) continue;
    std::vector<uint8_t> img = sound;
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(off + 8), 4, uint8_t{'Q'});
    Seal(img, static_cast<uint32_t>((off - 4096) / page::PageSize + 1));
    CheckReport rep = CheckImage(img);
    EXPECT_FALSE(rep.ok()) << "slot patched at offset " << off;
    patched++;
  }
  EXPECT_EQ(patched, 2);  // the row and the entry
}

// A row cut short on its data page (its slot and the page's data end 4 bytes shorter,
// the slots still tiling the page) keeps its key but loses its last field: it cannot be
// read. Before, the check looked only as far as the field each index keys and passed it.
TEST(Check, ReportsARowShorterThanItsSchemaVersion) {
  FaultFS fs;
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("Rows", RowFields());
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex(kTime.name, kTime.kind, {kTime.field}));
    for (int i = 0; i < 3; i++) ASSERT_FALSE(t->InsertRow(Values(SmallRow(i))).second);
    ASSERT_FALSE(db->Close());
  }
  std::vector<uint8_t> img = fs.Contents(kDamagePath);
  ASSERT_TRUE(CheckImage(img).ok());
  const Layout l = LayoutOf(img);
  auto p = PageOf(img, l.timeDataPage);
  const uint32_t end = util::LoadLE32(p, 16);
  uint32_t last = 40;
  for (uint32_t at = 40; at < end; at += 4 + (util::LoadLE32(p, at) & 0x7fffffff)) last = at;
  util::StoreLE32(p, last, util::LoadLE32(p, last) - 4);
  util::StoreLE32(p, 16, end - 4);
  std::fill_n(p.begin() + end - 4, 4, 0);
  Seal(img, l.timeDataPage);
  CheckReport rep = CheckImage(img);
  ASSERT_EQ(rep.problems.size(), 1u) << Problems(rep);
  EXPECT_EQ(rep.problems[0].page, l.timeDataPage);
  EXPECT_NE(rep.problems[0].what.find("row id 3: corrupt page " + std::to_string(l.timeDataPage) +
                                      ": stored row shorter than its schema version"),
            std::string::npos)
      << Problems(rep);
}

// A row of a schema version without the indexed field has no entry in that index (it has
// no key there). An entry naming such a row, its id patched over another's, answers a
// lookup of its key with a row that lacks the field: reported, where before the check
// passed over it and reported only the row that lost its entry.
TEST(Check, ReportsAnEntryNamingARowWithoutTheField) {
  FaultFS fs;
  auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
  ASSERT_FALSE(err) << err.Message();
  auto [t, terr] = db->CreateTable("Rows", RowFields());
  ASSERT_FALSE(terr) << terr.Message();
  for (const IndexDef& d : {kTime, kBTree}) ASSERT_FALSE(t->CreateIndex(d.name, d.kind, {d.field}));
  core::TableState& s = internal::TableImpl::Of(*t).state;
  ASSERT_FALSE(t->InsertRow(Values(SmallRow(0))).second);  // id 1, version 1: entry (Age, ts, 1)
  s.versions.push_back({2, {0, 1, 3}});                     // without Age
  s.activeVersion = 2;
  ASSERT_FALSE(t->InsertRow(Values(SmallRow(1))).second);  // id 2: no entry in idx_Age
  s.activeVersion = 1;
  ASSERT_TRUE(db->Check().first.ok()) << Problems(db->Check().first);

  uint32_t root = 0;
  for (const core::IndexMeta& m : s.indexMeta.Metas())
    if (m.Name() == kBTree.name) root = m.EntryPage;
  page::PageBuf buf{};
  ASSERT_FALSE(s.handle.ReadPage(root, buf));
  ASSERT_EQ(util::LoadLE32(buf, 24), 1u);
  const uint32_t len = util::LoadLE16(buf, 22);
  util::StoreBE64(buf, 32 + len - 8, 2);  // the entry names row 2
  ASSERT_FALSE(s.handle.SavePage(root, buf));

  auto [rep, cerr] = db->Check();
  ASSERT_FALSE(cerr) << cerr.Message();
  bool named = false;
  for (const CheckProblem& p : rep.problems) {
    named |= p.page == root && p.what.find("names row id 2, whose schema version has no field Age") != std::string::npos;
  }
  EXPECT_TRUE(named) << Problems(rep);
}

// The heap page and the first data page a table gets at its creation are pages of the
// file like any other: one whose checksum fails, or of another kind, is reported. Before,
// the check only counted them as used and never read them.
TEST(Check, ReadsTheTablesOwnPages) {
  const std::vector<uint8_t>& image = TheSmallFile().image;
  const Layout l = LayoutOf(image);
  ASSERT_NE(l.heapPage, 0u);
  ASSERT_NE(l.firstDataPage, 0u);
  struct Case {
    const char* what;
    uint32_t page;
    bool kind;  // false: a bit flipped under the checksum; true: another kind, sealed
    const char* says;
  } cases[] = {
      {"heap page, a bit flipped", l.heapPage, false, "checksum"},
      {"heap page of another kind", l.heapPage, true, "'s heap page: page of kind 2"},
      {"first data page, a bit flipped", l.firstDataPage, false, "checksum"},
      {"first data page of another kind", l.firstDataPage, true, "'s first data page: page of kind 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = image;
    if (c.kind) {
      PageOf(img, c.page)[0] = c.page == l.heapPage ? 2 : 3;
      Seal(img, c.page);
    } else {
      PageOf(img, c.page)[100] ^= 1;
    }
    CheckReport rep = CheckImage(img);
    ASSERT_EQ(rep.problems.size(), 1u) << Problems(rep);
    EXPECT_EQ(rep.problems[0].page, c.page);
    EXPECT_NE(rep.problems[0].what.find(c.says), std::string::npos) << Problems(rep);
  }
}

// A file copied right after a commit, before Close (as a crash leaves it), still names
// that commit's log: CheckFile reports it, while DB::Check on the open database does not.
TEST(Check, ReportsAPendingLog) {
  FaultFS fs;
  fs.SetContents(kDamagePath, TheSmallFile().image);
  auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
  ASSERT_FALSE(err) << err.Message();
  Row r = SmallRow(1);
  r.name = "renamed";
  ASSERT_FALSE(db->GetTable("Rows")->UpdateRow(kTime.name, KeyOf(kTime, SmallRow(1)), Values(r)));
  ASSERT_FALSE(db->Commit());
  auto [open, oerr] = db->Check();
  ASSERT_FALSE(oerr);
  EXPECT_TRUE(open.ok()) << Problems(open);
  const std::vector<uint8_t> crashed = fs.Contents(kDamagePath);
  ASSERT_FALSE(db->Close());

  CheckReport rep = CheckImage(crashed);
  ASSERT_EQ(rep.problems.size(), 1u) << Problems(rep);
  EXPECT_EQ(rep.problems[0].page, 0u);
  EXPECT_NE(rep.problems[0].what.find("names a pending log"), std::string::npos) << Problems(rep);
  EXPECT_TRUE(CheckImage(fs.Contents(kDamagePath)).ok()) << "after Close";
}

// A damaged row count is only a hint for what the check sets aside: on a file of many
// pages and wide rows it must not ask for more memory than the file's rows could take.
// The file lies on disk, its pages past the table's left sparse (and reported lost).
TEST(Check, AHugeRowCountOfWideRowsIsReportedNotReserved) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-check-wide-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "wide.vorn").string();
  uint32_t tablePage = 0, tableOffset = 0;
  {
    auto [db, err] = DB::Open(path);
    ASSERT_FALSE(err) << err.Message();
    std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}};
    for (int i = 0; i < 63; i++) fields.push_back({FieldType_256byte, "f" + std::to_string(i)});
    auto [t, terr] = db->CreateTable("Wide", fields);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{1}}}).second);
    tablePage = internal::TableImpl::Of(*t).state.tablePageID;
    tableOffset = internal::TableImpl::Of(*t).state.tableStartOffset;
    ASSERT_FALSE(db->Close());
  }
  std::vector<uint8_t> img;
  {
    std::ifstream in(path, std::ios::binary);
    img.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(img.size(), PageAt(tablePage + 1) - 1);
  util::StoreLE64(PageOf(img, tablePage), tableOffset + 32, uint64_t{1} << 60);  // TotalRows
  Seal(img, tablePage);
  // 20,000 pages of 16 KB rows: 512 rows a page would be 167 GB.
  constexpr uint32_t kPages = 20000;
  util::StoreLE32(std::span<uint8_t>(img), 12, kPages);  // NextFreePage
  SealHeader(img);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  }
  std::filesystem::resize_file(path, PageAt(kPages));
  std::pair<CheckReport, Error> res;
  EXPECT_NO_THROW(res = CheckFile(path));
  EXPECT_FALSE(res.second) << res.second.Message();
  const CheckReport& rep = res.first;
  bool counted = false;
  for (const CheckProblem& p : rep.problems) counted |= p.what.find("its record counts 1152921504606846976 rows") != std::string::npos;
  EXPECT_TRUE(counted);
  std::filesystem::remove_all(dir);
}

// A table record renamed to the name of another: both load, the second is out of reach
// by its name.
TEST(Check, ReportsTwoTablesOfOneName) {
  FaultFS fs;
  uint32_t page = 0, offset = 0;
  {
    auto [db, err] = DB::Open(kDamagePath, DamageOpts(fs));
    ASSERT_FALSE(err) << err.Message();
    for (const char* name : {"Aa", "Ab"}) {
      auto [t, terr] = db->CreateTable(name, RowFields());
      ASSERT_FALSE(terr) << terr.Message();
      ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
      ASSERT_FALSE(t->InsertRow(Values(SmallRow(1))).second);
      page = internal::TableImpl::Of(*t).state.tablePageID;
      offset = internal::TableImpl::Of(*t).state.tableStartOffset;
    }
    ASSERT_FALSE(db->Close());
  }
  std::vector<uint8_t> img = fs.Contents(kDamagePath);
  ASSERT_TRUE(CheckImage(img).ok());
  PageOf(img, page)[offset + 1] = 'a';
  Seal(img, page);
  CheckReport rep = CheckImage(img);
  ASSERT_EQ(rep.problems.size(), 1u) << Problems(rep);
  EXPECT_EQ(rep.problems[0].page, page);
  EXPECT_NE(rep.problems[0].what.find("table Aa: a second live table of this name"), std::string::npos)
      << Problems(rep);
}

// A file whose catalog is too damaged to open is a report, not an error; a file that is
// not there or not a database is an error.
TEST(Check, UnopenableFiles) {
  std::vector<uint8_t> img = TheSmallFile().image;
  const Layout l = LayoutOf(img);
  PageOf(img, l.tablePage)[0] = 9;  // not a catalog page
  Seal(img, l.tablePage);
  CheckReport rep = CheckImage(img);
  ASSERT_EQ(rep.problems.size(), 1u);
  EXPECT_EQ(rep.problems[0].page, l.tablePage);
  EXPECT_NE(rep.problems[0].what.find("does not open"), std::string::npos) << rep.problems[0].what;

  FaultFS fs;
  EXPECT_TRUE(CheckFile("/damage/missing.vorn", DamageOpts(fs)).second);
  fs.SetContents(kDamagePath, std::vector<uint8_t>(8192, 'x'));
  EXPECT_EQ(CheckFile(kDamagePath, DamageOpts(fs)).second, ErrNotVornFile);
}

}  // namespace
}  // namespace vorn::test
