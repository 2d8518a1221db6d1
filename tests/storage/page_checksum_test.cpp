// Page checksums: a committed page whose bytes change on disk is corrupt the first time it
// is read, wherever the change falls; pages of earlier versions and pages without a type
// are read unchecked.
#include "storage/page_checksum.h"

#include <gtest/gtest.h>

#include "tests/storage/store_model.h"

namespace vorn::core {
namespace {

using namespace storetest;  // NOLINT

TEST(PageChecksumTest, AnyChangedByteOfACommittedPageIsCorruptOnFirstRead) {
  FaultFS fs;
  uint32_t id = 0;
  {
    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err);
    id = s->Handle().NewPage();
    page::PageBuf b{};
    page::PageHdr(b).SetType(page::DataIndex);
    page::PageHdr(b).SetPageID(id);
    page::PageHdr(b).SetUseSize(200);
    for (int k = 20; k < 200; k++) b[k] = static_cast<uint8_t>(k);
    ASSERT_FALSE(s->Handle().SavePage(id, b));
    ASSERT_FALSE(s->Close());
  }
  const std::vector<uint8_t> good = fs.Contents(kPath);
  const size_t at = PageOffset(id);
  ASSERT_EQ(good[at + 1], page::ChecksumMark);
  // The mark, the checksum, the page id, UseSize, a value inside the content, a zero byte
  // past it, the last byte.
  for (size_t off : {1, 2, 3, 4, 17, 21, 150, 199, 200, 9000, 16383}) {
    for (uint8_t flip : {0x01, 0x80}) {
      SCOPED_TRACE("byte " + std::to_string(off) + " ^ " + std::to_string(flip));
      std::vector<uint8_t> bad = good;
      bad[at + off] ^= flip;
      FaultFS damaged;
      damaged.SetContents(kPath, bad);
      auto [s, err] = PageStore::Open(kPath, {&damaged});
      ASSERT_FALSE(err) << err.Message();
      page::PageBuf buf;
      Error rerr = s->Handle().ReadPage(id, buf);
      EXPECT_TRUE(rerr.IsCorrupt()) << rerr.Message();
      EXPECT_TRUE(s->Handle().ReadPage(id, buf).IsCorrupt()) << "and every read after it";
      ASSERT_FALSE(s->Close());
    }
  }
}

TEST(PageChecksumTest, PagesWithoutAChecksumAreReadUnchecked) {
  struct Case {
    const char* name;
    uint8_t type, b1, b2, b3;
    bool corrupt;
  } cases[] = {
      {"page of an earlier version", page::DataIndex, 0, 0, 0, false},
      {"log page", page::WALIndex, 0, 0, 0, false},
      {"freed page (bytes 0..3 are a link)", 0, 0, 1, 7, false},
      {"checksum without its mark", page::DataIndex, 0, 0x12, 0x34, true},
      {"unknown mark", page::DataIndex, 0x33, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page::PageBuf b{};
    b[0] = c.type;
    b[1] = c.b1;
    b[2] = c.b2;
    b[3] = c.b3;
    b[100] = 42;
    EXPECT_EQ(page::VerifyChecksum(5, b).IsCorrupt(), c.corrupt);
  }
}

}  // namespace
}  // namespace vorn::core
