/*
 * Drives a BTreeHandler over an in-memory page store through insert, search, update and delete,
 * with either an exact row id or AnyPK. The fixture's entry holds the tree's root page between
 * calls and starts at 0, so a test has no tree until its first Put.
 */
#include "index/btree_handler.h"

#include <gtest/gtest.h>

#include "index/btree/check.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

class BTreeHandlerTest : public ::testing::Test {
 protected:
  void Put(uint64_t key, uint64_t pk) {
    // Insert sets entry itself when it creates the tree; the root it returns must agree with it.
    auto [root, err] = bh.Insert(mem.Handle(), entry, Key(key), pk, Bytes{1, 2, 3});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(root, entry);
  }
  test::MemHandle mem;
  BTreeHandler bh{btree::TreeOptions{}};
  uint32_t entry = 0;
};

TEST_F(BTreeHandlerTest, InsertSearchDelete) {
  EXPECT_FALSE(bh.Search(mem.Handle(), 0, Key(1), AnyPK).second);
  // Root 0 means no tree, so the miss is answered without reading a page.
  EXPECT_EQ(mem.reads, 0);
  Put(5, 42);
  ASSERT_NE(entry, 0u);
  // A search yields the row id as 8 big-endian bytes (42 is 0x2A), not the row bytes given to
  // Insert.
  EXPECT_EQ(bh.Search(mem.Handle(), entry, Key(5), AnyPK).first, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x2A}));
  // The delete and update that miss must leave the save count unchanged.
  int saves = mem.saves;
  EXPECT_EQ(bh.Delete(mem.Handle(), entry, Key(6), AnyPK), ErrNotFound);
  EXPECT_EQ(bh.Update(mem.Handle(), entry, Key(6), Bytes{}, 42), ErrNotFound);
  EXPECT_EQ(mem.saves, saves);
  EXPECT_FALSE(bh.Search(mem.Handle(), entry, Key(6), AnyPK).second);
  ASSERT_FALSE(bh.Delete(mem.Handle(), entry, Key(5), AnyPK));
  EXPECT_FALSE(bh.Search(mem.Handle(), entry, Key(5), AnyPK).second);
  uint32_t none = 0;
  EXPECT_EQ(bh.Delete(mem.Handle(), none, Key(5), AnyPK), ErrNotFound);
}

// Deletes and updates that know the row remove that row's entry, not whichever entry of
// the key a search meets first.
TEST_F(BTreeHandlerTest, RowPreciseAmongRepeatedKeys) {
  for (uint64_t pk = 1; pk <= 1500; pk++) Put(9, pk);  // a run over two leaves
  Put(3, 7);
  EXPECT_TRUE(bh.Search(mem.Handle(), entry, Key(9), 1).second);
  EXPECT_FALSE(bh.Search(mem.Handle(), entry, Key(3), 1).second);
  ASSERT_FALSE(bh.Delete(mem.Handle(), entry, Key(9), 1));
  EXPECT_FALSE(bh.Search(mem.Handle(), entry, Key(9), 1).second);
  EXPECT_EQ(bh.Delete(mem.Handle(), entry, Key(9), 1), ErrNotFound);
  EXPECT_TRUE(bh.Search(mem.Handle(), entry, Key(9), 2).second);
  // Update keeps exactly one entry of the row.
  ASSERT_FALSE(bh.Update(mem.Handle(), entry, Key(9), Bytes{}, 2));
  ASSERT_FALSE(bh.Delete(mem.Handle(), entry, Key(9), 2));
  // A second entry left behind by the update would let this delete succeed.
  EXPECT_EQ(bh.Delete(mem.Handle(), entry, Key(9), 2), ErrNotFound);
  EXPECT_EQ(bh.Update(mem.Handle(), entry, Key(3), Bytes{}, 8), ErrNotFound);
  // Rows 1 and 2 are gone, so 1498 deletes of whichever entry is met empty the run; pk only counts
  // them.
  for (uint64_t pk = 3; pk <= 1500; pk++) ASSERT_FALSE(bh.Delete(mem.Handle(), entry, Key(9), AnyPK)) << pk;
  EXPECT_FALSE(bh.Search(mem.Handle(), entry, Key(9), AnyPK).second);
  EXPECT_EQ(bh.Search(mem.Handle(), entry, Key(3), AnyPK).first, Key(7));
  EXPECT_TRUE(btree::CheckSecondaryTree(mem.Handle(), entry).ok());
}

}  // namespace
}  // namespace vorn::index
