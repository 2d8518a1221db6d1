// A page write that fails reaches the caller of every index kind as an error, whether the
// index is new, takes a row on an existing page, or loses one.
#include <gtest/gtest.h>

#include "index/registry.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

// A row whose first field (after the version byte) is the 8-byte key.
Bytes Row(uint64_t key) {
  Bytes r(1, 1);
  Bytes k = Key(key);
  r.insert(r.end(), k.begin(), k.end());
  return r;
}

TEST(IndexSaveErrors, FailedWritesSurfaceFromEveryKind) {
  const IndexRegistry registry(btree::TreeOptions{});
  for (IndexType kind : {IndexTypeTime, IndexTypePrimary, IndexTypeBTree, IndexTypeCompose}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const IndexHandler& idx = *registry.GetHandler(kind);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t entry = 0;

    mem.failWrites = true;
    EXPECT_EQ(idx.Insert(h, entry, Key(10), 1, Row(10)).second.Errno(), EIO) << "opening insert";
    mem.failWrites = false;
    for (uint64_t k = 10; k < 13; k++) ASSERT_FALSE(idx.Insert(h, entry, Key(k), k, Row(k)).second);

    mem.failWrites = true;
    EXPECT_EQ(idx.Insert(h, entry, Key(20), 20, Row(20)).second.Errno(), EIO) << "insert";
    EXPECT_EQ(idx.Delete(h, entry, Key(11), AnyPK).Errno(), EIO) << "delete by key";
    EXPECT_EQ(idx.Delete(h, entry, Key(12), 12).Errno(), EIO) << "delete of one row";
    mem.failWrites = false;
    // Nothing was lost: the rows are all still there.
    for (uint64_t k = 10; k < 13; k++) EXPECT_TRUE(idx.Search(h, entry, Key(k), k).second) << k;
  }
}

// The holding kinds update in place; a failed write of that page is the update's error.
TEST(IndexSaveErrors, FailedWriteSurfacesFromAnUpdate) {
  const IndexRegistry registry(btree::TreeOptions{});
  for (IndexType kind : {IndexTypeTime, IndexTypePrimary}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const IndexHandler& idx = *registry.GetHandler(kind);
    test::MemHandle mem;
    uint32_t entry = 0;
    ASSERT_FALSE(idx.Insert(mem.Handle(), entry, Key(10), 1, Row(10)).second);
    mem.failWrites = true;
    EXPECT_EQ(idx.Update(mem.Handle(), entry, Key(10), Row(10), 1).Errno(), EIO);
  }
}

}  // namespace
}  // namespace vorn::index
