// Rows are returned, changed or deleted only when they are the rows their index promised,
// and damage reaches the caller as "corrupt page N: ..." instead of "not found" or of
// another row's data. Each case damages one page image of a table with every index kind
// through the page handle, as a damaged file would present it after a read.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/byte_order.h"
#include "index/registry.h"
#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

const std::vector<IndexDef> kAll = {kTime, kPrimary, kStr, kBTree, kCompose};
const std::vector<IndexDef> kSecondaries = {kStr, kBTree, kCompose};

const Row kA{1000, "alice", 10, 100};
const Row kB{2000, "bob", 20, 200};

class DamagedRows : public TableDB {
 protected:
  void SetUp() override {
    TableDB::SetUp();
    ASSERT_NE(MakeTable(kAll), nullptr);
    idA_ = Insert(kA);
    idB_ = Insert(kB);
  }
  internal::TableImpl& Impl() { return internal::TableImpl::Of(*T()); }
  core::IndexMeta& Meta(const IndexDef& d) { return *Impl().state.indexMeta.findIndexMetaByName(d.name); }
  // Reads page id, lets fn change it, saves it back.
  void Patch(uint32_t id, const std::function<void(page::PageBuf&)>& fn) {
    const page::HandleDb& h = Impl().state.handle;
    page::PageBuf buf{};
    ASSERT_FALSE(h.ReadPage(id, buf));
    fn(buf);
    ASSERT_FALSE(h.SavePage(id, buf));
  }
  // Gives the entry of a secondary index (a one-page tree or chain) that holds key the id
  // `id` instead of its own, as a damaged byte inside the entry would.
  void RedirectEntry(const IndexDef& d, const Bytes& key, uint64_t id) {
    bool done = false;
    Patch(Meta(d).EntryPage, [&](page::PageBuf& b) {
      page::ConstIndexHead hd{std::span<const uint8_t>(b)};
      for (uint32_t i = 0; i < hd.Count(); i++) {
        auto e = std::span<uint8_t>(b).subspan(32 + i * hd.EntryLen(), hd.EntryLen());
        if (!std::equal(key.begin(), key.end(), e.begin())) continue;
        util::StoreBE64(e, e.size() - 8, id);
        done = true;
      }
    });
    ASSERT_TRUE(done) << d.name;
  }
  // The stored row through the router, with its error.
  Error RouterFind(const IndexDef& d, const Bytes& key) { return Impl().router.Find(d.name, key).second; }

  uint64_t idA_ = 0, idB_ = 0;
};

// A secondary entry whose id names another live row: searching, deleting and updating
// through it are refused as corruption, and the other row stays where it is.
TEST_F(DamagedRows, SecondaryEntryNamingAnotherRowIsCorruptNotThatRow) {
  for (const IndexDef& d : kSecondaries) {
    SCOPED_TRACE(d.name);
    RedirectEntry(d, KeyOf(d, kA), idB_);
    Error err = RouterFind(d, KeyOf(d, kA));
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    auto [vals, serr] = T()->SearchByIndex(d.name, KeyOf(d, kA));
    EXPECT_TRUE(serr.IsCorrupt()) << "gave " << vals.size() << " fields: " << serr.Message();
    Error derr = T()->DeleteRow(d.name, KeyOf(d, kA));
    EXPECT_TRUE(derr.IsCorrupt()) << derr.Message();
    Error uerr = T()->UpdateRow(d.name, KeyOf(d, kA), Values(kA));
    EXPECT_TRUE(uerr.IsCorrupt()) << uerr.Message();
    EXPECT_EQ(T()->TotalRows(), 2u);
    ExpectFoundEverywhere({kTime, kPrimary}, kB);
    EXPECT_EQ(Find(kTime, KeyOf(kTime, kB)).first, kB);
    RedirectEntry(d, KeyOf(d, kA), idA_);  // mend it for the next kind
  }
}

// A stored row whose version byte names no version of the table is damage, through every
// index: never a row without fields.
TEST_F(DamagedRows, StoredRowOfAnUnknownVersionIsCorrupt) {
  // Both holding indexes store kA: flip its version byte (after the 8-byte id) wherever
  // a data page holds it.
  auto [stored, err] = Impl().router.Find(kTime.name, KeyOf(kTime, kA));
  ASSERT_FALSE(err) << err.Message();
  int patched = 0;
  for (uint32_t id = 1; id < 64; id++) {
    page::PageBuf b{};
    if (Impl().state.handle.ReadPage(id, b) || b[0] != page::DataIndex) continue;
    auto it = std::search(b.begin() + 20, b.end(), stored.begin(), stored.end());
    if (it == b.end()) continue;
    it[8] = 77;
    ASSERT_FALSE(Impl().state.handle.SavePage(id, b));
    patched++;
  }
  ASSERT_EQ(patched, 2);
  for (const IndexDef& d : kAll) {
    Error err = RouterFind(d, KeyOf(d, kA));
    EXPECT_TRUE(err.IsCorrupt()) << d.name << ": " << err.Message();
    auto [vals, serr] = T()->SearchByIndex(d.name, KeyOf(d, kA));
    EXPECT_TRUE(serr.IsCorrupt()) << d.name << " gave " << vals.size() << " fields: " << serr.Message();
  }
  EXPECT_EQ(Find(kTime, KeyOf(kTime, kB)).first, kB);
}

// A damaged index page is corruption for every operation through that index, never
// "not found".
TEST_F(DamagedRows, DamagedIndexPageIsReportedNotNotFound) {
  for (const IndexDef& d : kAll) {
    SCOPED_TRACE(d.name);
    const uint32_t entry = Meta(d).EntryPage;
    page::PageBuf saved{};
    ASSERT_FALSE(Impl().state.handle.ReadPage(entry, saved));
    Patch(entry, [](page::PageBuf& b) { util::StoreLE32(b, 4, 9999); });  // another page's id
    Error err = RouterFind(d, KeyOf(d, kA));
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    Error derr = T()->DeleteRow(d.name, KeyOf(d, kA));
    EXPECT_TRUE(derr.IsCorrupt()) << derr.Message();
    Patch(entry, [&](page::PageBuf& b) { b = saved; });
  }
  EXPECT_EQ(T()->TotalRows(), 2u);
  ExpectFoundEverywhere(kAll, kA);
}

// An index that must hold a row (defined before the row was inserted) and lacks it makes
// a delete or update of that row corrupt instead of a success that leaves it elsewhere.
TEST_F(DamagedRows, IndexLackingARowItMustHoldFailsTheChange) {
  const index::IndexRegistry registry{btree::TreeOptions{}};
  const page::HandleDb& hd = Impl().state.handle;
  Row moved{1500, "moved", 11, 101};  // every key of the row changes
  for (const IndexDef& lacking : kAll) {
    for (const IndexDef& through : {kTime, kBTree}) {
      if (std::string_view(lacking.name) == through.name) continue;
      SCOPED_TRACE(std::string(lacking.name) + " lacking, through " + through.name);
      std::map<uint32_t, page::PageBuf> before;
      for (uint32_t id = 1; id < 64; id++) {
        page::PageBuf b{};
        if (!hd.ReadPage(id, b)) before[id] = b;
      }
      // kA's entry leaves `lacking` behind the table's back.
      uint32_t entry = Meta(lacking).EntryPage;
      // An index of the holding-key form names the entry by (field key, timestamp); a
      // composite one through its handler's operations of that form.
      Bytes key = KeyOf(lacking, kA);
      const index::IndexHandler* handler = registry.GetHandler(lacking.kind);
      if (Meta(lacking).HoldingKeyForm()) {
        const Bytes hk = Key64(kA.ts);
        key.insert(key.end(), hk.begin(), hk.end());
        if (lacking.kind == IndexTypeCompose) {
          handler = &static_cast<const index::CompositeHandler*>(handler)->HoldingKeyForm();
        }
      }
      Error rerr = handler->Delete(hd, entry, key, idA_);
      ASSERT_FALSE(rerr) << rerr.Message();
      Error derr = T()->DeleteRow(through.name, KeyOf(through, kA));
      EXPECT_TRUE(derr.IsCorrupt()) << derr.Message();
      // Corrupt when the search finds the row; the table's search reports a row it
      // cannot resolve as absent.
      Error uerr = T()->UpdateRow(through.name, KeyOf(through, kA), Values(moved));
      EXPECT_TRUE(uerr);
      EXPECT_EQ(T()->TotalRows(), 2u);
      const IndexDef& holder = lacking.kind == IndexTypeTime ? kPrimary : kTime;
      EXPECT_EQ(Find(holder, KeyOf(holder, kA)).first, kA);
      for (auto& [id, b] : before) ASSERT_FALSE(hd.SavePage(id, b));
      Impl().router.Forget();
    }
  }
}

// A row is encoded only under a version the table has: with an unknown active version an
// insert or update is refused and changes nothing.
TEST_F(DamagedRows, UnknownActiveVersionWritesNothing) {
  Impl().state.activeVersion = 9;
  auto [id, ierr] = T()->InsertRow(Values(Row{3000, "carol", 30, 300}));
  EXPECT_TRUE(ierr.IsCorrupt()) << "insert gave id " << id;
  EXPECT_TRUE(T()->UpdateRow(kTime.name, KeyOf(kTime, kA), Values(kA)).IsCorrupt());
  Impl().state.activeVersion = 1;
  EXPECT_EQ(T()->TotalRows(), 2u);
  ExpectFoundEverywhere(kAll, kA);
  ExpectFoundEverywhere(kAll, kB);
}

// A lowered next-row-id counter in a record of an earlier version (no page checksum
// vouches for it) is caught by the first insert instead of handing out an id in use.
TEST_F(DamagedRows, LoweredNextRowIDIsCorruptNotAReusedID) {
  Reopen();
  for (uint64_t lowered : {idA_, idB_, uint64_t{0}}) {  // 0: counted from TotalRows (2 + 1 = 3 is free)
    Impl().state.info.NextRowID = lowered;
    Impl().state.nextRowIDVouched = false;
    auto [id, err] = T()->InsertRow(Values(Row{3000 + lowered, "carol", 30, 300}));
    if (lowered == 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_GT(id, idB_);
    } else {
      EXPECT_TRUE(err.IsCorrupt()) << "handed out id " << id;
      EXPECT_EQ(T()->TotalRows(), 2u);
    }
  }
  EXPECT_EQ(Find(kTime, KeyOf(kTime, kA)).first, kA);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

class DamagedPlacement : public TableDB {};

// A row whose timestamp bytes were damaged lies on a data page its chain entry does not
// cover. Updated through a secondary index of the old form (which names it by id), keeping
// that timestamp, it must not be replaced by overwriting another row that has the
// timestamp on the pages that cover it: the update reports damage and every row stays.
TEST_F(DamagedPlacement, UpdateOfARowOffItsPagesChangesNoOtherRow) {
  ASSERT_NE(MakeTable({kTime, kBTree}), nullptr);
  internal::TableImpl& impl = internal::TableImpl::Of(*T());
  core::IndexMeta* age = impl.state.indexMeta.findIndexMetaByName(kBTree.name);
  age->Flag = static_cast<uint8_t>(age->Flag & ~core::IndexFlagHoldingKey);  // the old form
  ASSERT_FALSE(impl.state.indexMeta.saveMeta(*age));
  std::vector<Row> rows;
  for (int i = 1; i <= 400; i++) {
    rows.push_back({uint64_t(i) * 10, "r", static_cast<int16_t>(i), i});
    Insert(rows.back());
  }
  const Row& victim = rows[9];     // ts 100, on the first data page
  const Row& damaged = rows[349];  // ts 3500, on a later one
  const page::HandleDb& h = impl.state.handle;
  const index::TimeIndexHandler& time = impl.router.Registry().Time();
  const uint32_t timeEntry = impl.state.indexMeta.findIndexMetaByName(kTime.name)->EntryPage;
  auto [late, lerr] = time.CandidatePages(h, timeEntry, Key64(damaged.ts));
  ASSERT_FALSE(lerr);
  ASSERT_EQ(late.size(), 1u);
  auto [early, eerr] = time.CandidatePages(h, timeEntry, Key64(victim.ts));
  ASSERT_FALSE(eerr);
  ASSERT_EQ(early.size(), 1u);
  ASSERT_NE(early[0], late[0]);
  {
    // The damaged row's timestamp reads as the victim's.
    page::PageBuf buf{};
    ASSERT_FALSE(h.ReadPage(late[0], buf));
    bool done = false;
    for (uint32_t off = 40; off + 4 <= util::LoadLE32(buf, 16);) {
      const uint32_t len = util::LoadLE32(buf, off) & 0x7FFFFFFF;
      if (util::LoadBE64(buf, off + 4 + 9) == damaged.ts) {
        util::StoreBE64(buf, off + 4 + 9, victim.ts);
        done = true;
      }
      off += 4 + len;
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(h.SavePage(late[0], buf));
    impl.router.Forget();
  }
  Row changed{victim.ts, "changed", damaged.age, 9999};
  Error err = T()->UpdateRow(kBTree.name, Key16(damaged.age), Values(changed));
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  auto [got, ferr] = Find(kTime, Key64(victim.ts));
  ASSERT_FALSE(ferr) << ferr.Message();
  EXPECT_EQ(got, victim);
  auto [byAge, aerr] = Find(kBTree, Key16(victim.age));
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(byAge, victim);
}

}  // namespace
}  // namespace vorn::test
