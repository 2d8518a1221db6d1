// The header page record, its allocator, and whole-page transfers of the page file.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "storage/page_file.h"
#include "storage/header_page.h"
#include "common/byte_order.h"
#include "platform/crc32.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;

// Nearly every field gets its own value, so two swapped offsets cannot pass. The multi-byte
// patterns such as 0x01020304 also pin the byte order, and the negative CreateTime pins the sign
// extension over all 8 bytes.
TEST(HeaderPageTest, ImageHasEveryFieldAtItsOffset) {
  HeaderPage h = newHeader("vorn").first;
  h.NextFreePage = 0x01020304;
  h.TablePage = 5;
  h.TableCount = 6;
  h.CreateTime = -7;
  h.ModifyTime = 8;
  h.FreePageStart = 9;
  h.FreePageCount = 10;
  h.FirstWALPage = 11;
  h.LastWALPage = 12;
  h.NextTxnID = 0x0102030405060708ull;
  std::array<uint8_t, 4096> b{};
  h.Marshal(b);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4, "VORN"));
  struct Case {
    size_t off;
    uint64_t want;
    int width;
  } cases[] = {{4, 1, 4},
               {8, 16384, 4},
               {12, 0x01020304, 4},
               {16, 5, 4},
               {20, 6, 4},
               {24, static_cast<uint64_t>(-7), 8},
               {32, 8, 8},
               {40, 9, 4},
               {44, 10, 4},
               {48, FlagEveryPageMarked, 8},  // a new file's promise: every page carries its mark
               {56, 11, 4},
               {60, 12, 4},
               {64, 0x0102030405060708ull, 8}};
  // The header is little-endian, unlike the free-list trunks below, which store their words
  // big-endian. The width matters: an 8-byte load at offset 12 would also take in TablePage at 16.
  for (const Case& c : cases) {
    uint64_t got = c.width == 4 ? util::LoadLE32(b, c.off) : util::LoadLE64(b, c.off);
    EXPECT_EQ(got, c.want) << "offset " << c.off;
  }
  EXPECT_TRUE(std::equal(b.begin() + 328, b.begin() + 332, "vorn"));
  // The offsets above test writing only; the round trip ties Unmarshal to the same layout.
  EXPECT_EQ(HeaderPage::Unmarshal(b), h);
}

TEST(HeaderPageTest, DescriptionUpTo512Bytes) {
  auto [h, err] = newHeader(std::string(512, 'd'));
  ASSERT_FALSE(err);
  // At exactly 512 bytes the last one must still be 'd'; a terminator or an off-by-one cut would
  // show here.
  EXPECT_EQ(h.Comment.back(), 'd');
  EXPECT_EQ(h.NextFreePage, 2u);
  EXPECT_LE(h.CreateTime, h.ModifyTime);
  auto [h2, err2] = newHeader(std::string(513, 'd'));
  EXPECT_EQ(err2.Message(), "描述字符串长度 513 超过最大限制 512");
}

// A trunk image of page 5 (NextFreePage 10) with the given link and leaves, its count and
// CRC filled in.
page::PageBuf Trunk(uint32_t link, std::vector<uint32_t> leaves) {
  page::PageBuf b{};
  FreedPageImage(b, link);
  for (size_t i = 0; i < leaves.size(); i++) util::StoreBE32(b, TrunkLeavesOff + 4 * i, leaves[i]);
  // The checksum covers the leaf entries alone, 12 bytes for three leaves, and neither link nor
  // count. Without leaves both words are left as FreedPageImage made them.
  if (!leaves.empty()) {
    util::StoreBE32(b, 4, static_cast<uint32_t>(leaves.size()));
    util::StoreBE32(b, 8, platform::Crc32(std::span<const uint8_t>(b).subspan(TrunkLeavesOff, 4 * leaves.size())));
  }
  return b;
}

TEST(HeaderPageTest, FreeListTrunksAreCheckedWhenRead) {
  struct Case {
    const char* name;
    page::PageBuf image;
    uint32_t leaves;  // expected count when sound
    const char* damage;
  };
  // Takes the page by value and changes one byte after Trunk has computed the checksum, so the
  // stored checksum stays that of the undamaged leaves.
  auto with = [](page::PageBuf b, size_t off, uint8_t v) {
    b[off] = v;
    return b;
  };
  // Leaves are big-endian, so setting byte 3 of the list turns leaf 2 into 4. That is still a
  // legal page, and only the checksum can tell. Likewise 0x40 at offset 5 makes the count
  // 0x00400000, far more than a 16384-byte page can hold.
  const std::vector<Case> cases = {
      {"freed page of earlier versions", Trunk(3, {}), 0, nullptr},
      {"bottom trunk with leaves", Trunk(0, {2, 9, 7}), 3, nullptr},
      {"link past NextFreePage", Trunk(10, {}), 0, "link out of range"},
      {"link to itself", Trunk(5, {2}), 0, "link out of range"},
      {"leaf past NextFreePage", Trunk(0, {2, 10}), 0, "leaf out of range"},
      {"leaf naming its trunk", Trunk(0, {5}), 0, "leaf out of range"},
      {"leaf 1", Trunk(0, {1}), 0, "leaf out of range"},
      {"leaf list changed", with(Trunk(0, {2, 3}), TrunkLeavesOff + 3, 4), 0, "fails its checksum"},
      {"count above a page", with(Trunk(0, {}), 5, 0x40), 0, "too many leaves"},
      {"byte past the leaves", with(Trunk(0, {2}), TrunkLeavesOff + 4, 1), 0, "past its leaves"},
      {"byte 16 (UseSize of a structure page)", with(Trunk(0, {2}), 16, 1), 0, "past its leaves"},
      {"checksum without leaves", with(Trunk(0, {}), 11, 1), 0, "past its leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trunk is page 5 and NextFreePage is 10, an exclusive bound: 9 passes as a leaf, 10 does
    // not.
    auto [t, err] = ParseFreeTrunk(c.image, 5, 10);
    if (c.damage == nullptr) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(t.count, c.leaves);
    } else {
      EXPECT_TRUE(err.IsCorrupt());
      EXPECT_NE(err.Message().find(c.damage), std::string::npos) << err.Message();
    }
  }
  // The same leaf repeated is accepted: parsing checks each entry's range, not whether entries are
  // distinct.
  const page::PageBuf full = Trunk(0, std::vector<uint32_t>(TrunkMaxLeaves, 2));
  EXPECT_FALSE(ParseFreeTrunk(full, 5, 10).second) << "a trunk holds " << TrunkMaxLeaves << " leaves";
}

TEST(PageFileTest, PagesLieAtTheirOffsetsAndReadsPastTheEndFail) {
  FaultFS fs;
  auto [f, err] = PageFile::Open("/f", fs);
  ASSERT_FALSE(err);
  page::PageBuf p;
  p.fill(9);  // no page type: read back unchecked
  ASSERT_FALSE(f->WritePageDirect(3, p));
  // Page n starts at 4096 + (n - 1) * 16384, so page 3 covers 36864 up to 53248. Writing it to an
  // empty file sets the size though pages 1 and 2 were never written.
  EXPECT_EQ(f->Size().first, 4096u + 3 * 16384);
  EXPECT_EQ(fs.Contents("/f")[4096 + 2 * 16384], 9);
  page::PageBuf buf;
  ASSERT_FALSE(f->ReadPageDirect(3, buf));
  EXPECT_EQ(buf, p);
  // Page 4 would start exactly at the end of the file.
  EXPECT_TRUE(f->ReadPageDirect(4, buf) == platform::ErrEOF);
  // A header read without a check: anything 4096 bytes long is returned as is.
  std::vector<uint8_t> junk(4096, 0xEE);
  fs.SetContents("/g", junk);
  auto [g, gerr] = PageFile::Open("/g", fs);
  auto [h, herr] = g->ReadHeader();
  ASSERT_FALSE(herr);
  // ReadHeader succeeds on junk, so a caller has to run Validate before relying on any field.
  EXPECT_EQ(h.PageSize, 0xEEEEEEEEu);
  EXPECT_TRUE(h.Validate() == ErrNotVornFile);
  ASSERT_FALSE(f->Close());
  // A second Close reports EINVAL instead of passing as a no-op.
  EXPECT_EQ(f->Close().Errno(), EINVAL);
}

}  // namespace
}  // namespace vorn::core
