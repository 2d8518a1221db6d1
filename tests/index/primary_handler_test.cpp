#include "index/primary_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/data_page.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

// Row bytes: the schema version, the 8-byte first field, then `extra` filler bytes.
Bytes Row(uint64_t field, size_t extra = 4) {
  Bytes r = {1};
  Bytes k = Key(field);
  r.insert(r.end(), k.begin(), k.end());
  r.resize(r.size() + extra, 0xAB);
  return r;
}

Bytes Stored(uint64_t pk, const Bytes& row) {
  Bytes s(8 + row.size());
  util::StoreBE64(s, 0, pk);
  std::copy(row.begin(), row.end(), s.begin() + 8);
  return s;
}

class PrimaryHandlerTest : public ::testing::Test {
 protected:
  void Put(uint64_t key, uint64_t pk, size_t extra = 4) {
    auto [root, err] = ph.Insert(h(), entry, Key(key), pk, Row(key, extra));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(root, entry);
  }
  const page::HandleDb& h() { return mem.Handle(); }
  void ExpectSound() { EXPECT_TRUE(btree::CheckPrimaryTree(h(), entry).ok()); }

  test::MemHandle mem;
  PrimaryHandler ph{btree::TreeOptions{}};
  uint32_t entry = 0;
};

TEST_F(PrimaryHandlerTest, InsertAndSearch) {
  EXPECT_FALSE(ph.Search(h(), 0, Key(1), AnyPK).second);
  for (uint64_t k : {30, 10, 20}) Put(k, k + 1);
  ASSERT_NE(entry, 0u);
  // Rows share a data page, each stored with its big-endian pkID first.
  auto ids = btree::GetDataPageIDs(h(), entry);
  ASSERT_EQ(ids.size(), 1u);
  for (uint64_t k : {10, 20, 30}) {
    auto [row, found] = ph.Search(h(), entry, Key(k), AnyPK);
    ASSERT_TRUE(found);
    EXPECT_EQ(row, Stored(k + 1, Row(k)));
  }
  EXPECT_FALSE(ph.Search(h(), entry, Key(15), AnyPK).second);
}

TEST_F(PrimaryHandlerTest, PresentKeyIsRefusedAndNothingAllocated) {
  Put(7, 1);
  int news = mem.news, saves = mem.saves;
  auto [root, err] = ph.Insert(h(), entry, Key(7), 2, Row(7));
  EXPECT_EQ(err, ErrKeyExists);
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(mem.news, news);
  EXPECT_EQ(mem.saves, saves);
  EXPECT_EQ(ph.Search(h(), entry, Key(7), AnyPK).first, Stored(1, Row(7)));
  // A row that fits no data page is refused as well.
  EXPECT_EQ(ph.Insert(h(), entry, Key(8), 3, Row(8, 17000)).second, datapage::errRowTooLarge);
  EXPECT_EQ(mem.news, news);
}

TEST_F(PrimaryHandlerTest, DeleteReleasesThePage) {
  // Rows of about 1 KiB: fifteen to a page, so 40 rows take three pages.
  for (uint64_t k = 1; k <= 40; k++) Put(k * 10, k, 1000);
  ASSERT_EQ(btree::GetDataPageIDs(h(), entry).size(), 3u);
  auto at = btree::BTreePKFloor(entry, Key(400), h());
  ASSERT_TRUE(at.found);
  std::vector<uint64_t> onLast;
  for (uint64_t k = 1; k <= 40; k++) {
    if (btree::BTreePKFloor(entry, Key(k * 10), h()).dpID == at.dpID) onLast.push_back(k * 10);
  }
  for (size_t i = 0; i < onLast.size(); i++) {
    ASSERT_FALSE(ph.Delete(h(), entry, Key(onLast[i]), AnyPK));
    EXPECT_EQ(mem.Freed().count(at.dpID) != 0, i + 1 == onLast.size());
  }
  EXPECT_FALSE(btree::BTreePKSearch(entry, at.key, h()).second);
  EXPECT_EQ(btree::GetDataPageIDs(h(), entry).size(), 2u);
  EXPECT_EQ(ph.Delete(h(), entry, Key(400), AnyPK), ErrNotFound);
  EXPECT_EQ(ph.Delete(h(), entry, Key(99), AnyPK), ErrNotFound);
  for (uint64_t k = 1; k <= 40; k++) {
    bool gone = std::count(onLast.begin(), onLast.end(), k * 10) > 0;
    EXPECT_EQ(ph.Search(h(), entry, Key(k * 10), AnyPK).second, !gone) << k;
  }
  uint32_t none = 0;
  EXPECT_EQ(ph.Delete(h(), none, Key(1), AnyPK), ErrNotFound);
  ExpectSound();
}

// The scan fall-back removes the tree entry that names the emptied page, not the entry
// whose key happens to equal the primary key id it searched for (pages of one row each,
// as files were written before rows shared pages).
TEST_F(PrimaryHandlerTest, ScanFallbackRemovesTheRightEntry) {
  auto putOwnPage = [&](uint64_t key, uint64_t pk) {
    std::unique_ptr<datapage::DataPage> dp = datapage::DataPage::New(h());
    ASSERT_FALSE(dp->AppendRow(Stored(pk, Row(key))));
    ASSERT_FALSE(dp->Save());
    auto r = btree::BTreePKInsert(entry, Key(key), dp->PageID(), h(), btree::TreeOptions{});
    ASSERT_FALSE(r.err);
    entry = r.root;
  };
  putOwnPage(100, 5);  // row A: key 100, pkID 5
  putOwnPage(5, 6);    // row B: key 5, pkID 6
  uint32_t pageA = btree::BTreePKSearch(entry, Key(100), h()).first;
  ASSERT_FALSE(ph.Delete(h(), entry, Key(5), 5));
  EXPECT_FALSE(btree::BTreePKSearch(entry, Key(100), h()).second);
  EXPECT_TRUE(mem.Freed().count(pageA));
  EXPECT_EQ(ph.Search(h(), entry, Key(5), AnyPK).first, Stored(6, Row(5)));
  EXPECT_EQ(ph.Delete(h(), entry, Key(5), 5), ErrNotFound);
  // Delete by a key that is only a primary key id: found by scanning.
  ASSERT_FALSE(ph.Delete(h(), entry, Key(6), AnyPK));
  EXPECT_FALSE(ph.Search(h(), entry, Key(5), AnyPK).second);
  ExpectSound();
}

TEST_F(PrimaryHandlerTest, UpdateInPlace) {
  Put(10, 1, 8);
  Put(20, 2, 8);
  Bytes shorter = Row(10, 2);
  ASSERT_FALSE(ph.Update(h(), entry, Key(10), shorter, 1));
  Bytes want = Stored(1, shorter);
  want.resize(want.size() + 6, 0);  // the slot keeps its length, zero-filled
  EXPECT_EQ(ph.Search(h(), entry, Key(10), AnyPK).first, want);
  // Longer than its slot: the row is placed again under its key.
  ASSERT_FALSE(ph.Update(h(), entry, Key(20), Row(20, 40), 2));
  EXPECT_EQ(ph.Search(h(), entry, Key(20), AnyPK).first, Stored(2, Row(20, 40)));
  EXPECT_EQ(ph.Update(h(), entry, Key(30), Row(30), 3), ErrNotFound);
  uint32_t none = 0;
  EXPECT_EQ(ph.Update(h(), none, Key(10), Row(10), 1), ErrNotFound);
}

TEST_F(PrimaryHandlerTest, RowPreciseOperations) {
  for (uint64_t k = 1; k <= 50; k++) Put(k, 1000 + k);
  EXPECT_EQ(ph.Search(h(), entry, Key(7), 1007).first, Stored(1007, Row(7)));
  // The wrong key still reaches the row by scanning; a wrong id does not.
  EXPECT_TRUE(ph.Search(h(), entry, Key(8), 1007).second);
  EXPECT_FALSE(ph.Search(h(), entry, Key(7), 1008 + 100).second);
  EXPECT_EQ(ph.Delete(h(), entry, Key(7), 999), ErrNotFound);
  ASSERT_FALSE(ph.Delete(h(), entry, Key(7), 1007));
  EXPECT_FALSE(ph.Search(h(), entry, Key(7), AnyPK).second);
  ASSERT_FALSE(ph.Delete(h(), entry, Key(1), 1008));  // found by scanning
  EXPECT_FALSE(ph.Search(h(), entry, Key(8), AnyPK).second);
  EXPECT_EQ(btree::GetDataPageIDs(h(), entry).size(), 1u);
  ExpectSound();
}

}  // namespace
}  // namespace vorn::index
