// A range read over a time index whose chain entry names page 0 (damage, page 0 is never
// a data page) must report the damage, as lookups do, not leave that entry's rows out.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/range_scan.h"
#include "index/time_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes TS(uint64_t t) {
  Bytes b(8, 0);
  util::StoreBE64(b, 0, t);
  return b;
}
Bytes RowBytes(uint64_t t) {
  Bytes r(1 + 8 + 34, 7);
  r[0] = 1;
  util::StoreBE64(r, 1, t);
  return r;
}

TEST(TimeScanDamage, EntryNamingPageZeroIsReported) {
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  TimeIndexHandler idx;
  uint32_t entry = 0;
  for (uint64_t t = 1; t <= 700; t++) ASSERT_FALSE(idx.Insert(h, entry, TS(t), t, RowBytes(t)).second);
  ASSERT_GE(readChainPage(h, entry, 12).first.count, 2u);
  util::StoreBE32(mem.Page(entry), 32 + 8, 0);  // the first entry's data page id
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    RangeBounds b;
    b.lo = KeyID{0, 0};
    b.descending = descending;
    uint64_t rows = 0;
    RangeResult r = VisitTimeRange(h, entry, b, [&](KeyID, ByteView) {
      rows++;
      return Error();
    });
    EXPECT_TRUE(r.err.IsCorrupt()) << "visited " << rows << " rows, no error";
  }
}

}  // namespace
}  // namespace vorn::index
