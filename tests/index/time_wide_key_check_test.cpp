// A time index over a 16-byte first field orders its rows by the field's first 8 bytes,
// the timestamp (docs/time-index.md): rows that share a timestamp and differ further on
// may sit on either side of an entry of that timestamp. DB::Check must take such a file as
// sound, as CheckTimeChain does, and every row must be found by its whole key.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "index/time_handler.h"
#include "tests/support/fault_fs.h"
#include "vorn/check.h"
#include "vorn/db.h"
#include "vorn/table.h"

namespace vorn {
namespace {

Bytes Key16(uint64_t t, uint8_t tail) {
  Bytes b(16, 0);
  util::StoreBE64(b, 0, t);
  b[15] = tail;
  return b;
}

TEST(TimeWideKeyCheck, RowsSharingATimestampAcrossAnEntryAreSound) {
  test::FaultFS fs;
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto [db, err] = DB::Open("/db/w.vorn", o);
  ASSERT_FALSE(err) << err.Message();
  const std::vector<FieldInfo> fields = {{FieldType_16byte, "K"}, {FieldType_256byte, "P"}};
  auto [t, terr] = db->CreateTable("T", fields);
  ASSERT_FALSE(terr) << terr.Message();
  ASSERT_FALSE(t->CreateIndex("ti", IndexTypeTime, {0}));
  // Rows in time order with tail 9 fill pages, each new page's entry the key of its first
  // row; then a row of each timestamp with tail 0, which goes to the page whose entry has
  // that timestamp, below that entry's whole key.
  for (uint64_t i = 0; i < 200; i++) ASSERT_FALSE(t->InsertRow({{"K", Key16(i, 9)}, {"P", Bytes{1}}}).second);
  for (uint64_t i = 0; i < 200; i++) ASSERT_FALSE(t->InsertRow({{"K", Key16(i, 0)}, {"P", Bytes{2}}}).second);
  auto [rep, cerr] = db->Check();
  ASSERT_FALSE(cerr) << cerr.Message();
  for (const CheckProblem& p : rep.problems) ADD_FAILURE() << p.Text();
  for (uint64_t i = 0; i < 200; i++) {
    for (uint8_t tail : {0, 9}) EXPECT_FALSE(t->SearchByIndex("ti", Key16(i, tail)).second) << i << "/" << int{tail};
  }
}

}  // namespace
}  // namespace vorn
