/*
 * Checks error values and their messages, index page header fields set through a view over a raw
 * buffer, and fixed-width integer loads and stores; each test builds its own data.
 */
#include "vorn/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "storage/page.h"
#include "common/byte_order.h"

namespace vorn {
namespace {

TEST(Error, NamedErrorsCompareByIdentity) {
  const Error a = Error::Named("same text");
  const Error b = Error::Named("same text");
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Error().ok() == false);
  // An Error converts to true when it holds a failure, the reverse of ok().
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_EQ(ErrNotFound.Message(), "key not found");
}

TEST(Error, PlatformAndCorruptErrors) {
  Error e = Error::FromErrno(ENOENT);
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_FALSE(e.Message().empty());
  Error c = Error::Corrupt(7, "count runs off the page");
  EXPECT_TRUE(c.IsCorrupt());
  EXPECT_EQ(c.Message(), "corrupt page 7: count runs off the page");
}

TEST(PageHeader, FieldsLandAtTheirOffsets) {
  page::PageBuf buf{};
  page::IndexHead h(buf);
  h.SetPageID(258);
  h.SetEntryLen(0x0102);
  h.SetCount(3);
  h.SetIsLeaf(1);
  // 258 is 0x0102, stored low byte first: 2 at byte 4, 1 at byte 5.
  EXPECT_EQ(buf[4], 2);
  EXPECT_EQ(buf[5], 1);
  EXPECT_EQ(buf[6], 0);
  EXPECT_EQ(buf[22], 0x02);
  EXPECT_EQ(buf[23], 0x01);
  // No setter called here covers byte 21, so a misplaced EntryLen write would show.
  EXPECT_EQ(buf[21], 0);
  EXPECT_EQ(buf[24], 3);
  EXPECT_EQ(buf[28], 1);
}

TEST(Bytes, BigAndLittleEndianRoundTrip) {
  uint8_t b[8] = {};
  util::StoreBE64(b, 0, 0x0102030405060708ULL);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(util::LoadBE64(b, 0), 0x0102030405060708ULL);
  util::StoreLE32(b, 0, 0xAABBCCDD);
  EXPECT_EQ(b[0], 0xDD);
  EXPECT_EQ(util::LoadLE32(b, 0), 0xAABBCCDDu);
}

}  // namespace
}  // namespace vorn
