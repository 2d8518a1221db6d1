// Two million rows of the demo's shape in time order, then random point lookups: the file
// holds about one data page per 297 rows, and a lookup reads a bounded number of pages.
// VORN_SCALE (a fraction) sets the row count; it defaults to 1.0, or to 0.05 in a build
// under AddressSanitizer, which is some twenty times slower.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "index/chain_page.h"
#include "index/time_handler.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"
#include "tests/support/scale.h"

namespace vorn::index {
namespace {

TEST(TimeIndexScale, InOrderIngestKeepsPagesDenseAndLookupsBounded) {
  const double scale = test::Scale(0.05);
  const uint64_t rows = std::max<uint64_t>(1000, static_cast<uint64_t>(2'000'000 * scale));
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  TimeIndexHandler idx;
  uint32_t entry = 0;
  Bytes key(8), row(43, 0);  // version, TS, a 32-byte name, a 2-byte age: 51 bytes stored
  row[0] = 1;
  for (uint64_t i = 1; i <= rows; i++) {
    util::StoreBE64(key, 0, i * 1000);
    util::StoreBE64(row, 1, i * 1000);
    auto [id, err] = idx.Insert(h, entry, key, i, row);
    ASSERT_FALSE(err) << err.Message();
  }
  // Count chain pages and entries (= data pages).
  uint64_t chainPages = 0, dataPages = 0;
  ChainWalk walk(h, entry, 12);
  for (;;) {
    auto [p, err] = walk.Next();
    ASSERT_FALSE(err);
    if (p.id == 0) break;
    chainPages++;
    dataPages += p.count;
  }
  const uint64_t perPage = (16384 - 40) / 55;  // 297
  const uint64_t minDataPages = (rows + perPage - 1) / perPage;
  EXPECT_EQ(dataPages, minDataPages);
  uint64_t filePages = mem.nextID - 2;
  EXPECT_LE(static_cast<double>(filePages),
            1.1 * static_cast<double>(minDataPages) + static_cast<double>(chainPages));
  EXPECT_LE(chainPages, dataPages / 1362 + 1);

  std::mt19937_64 rng(3);
  int maxReads = 0;
  for (int i = 0; i < 2000; i++) {
    uint64_t n = rng() % rows + 1;
    util::StoreBE64(key, 0, n * 1000);
    int before = mem.reads;
    auto [found, ok] = idx.Search(h, entry, key, AnyPK);
    ASSERT_TRUE(ok) << n;
    ASSERT_EQ(util::LoadBE64(found, 0), n);
    maxReads = std::max(maxReads, mem.reads - before);
  }
  // The chain pages up to the covering one, and one data page.
  EXPECT_LE(static_cast<uint64_t>(maxReads), chainPages + 1);
  util::StoreBE64(key, 0, 1500);
  EXPECT_FALSE(idx.Search(h, entry, key, AnyPK).second);
}

}  // namespace
}  // namespace vorn::index
