// The header page record, its allocator, and whole-page transfers of the page file.
#include <gtest/gtest.h>

#include <map>

#include "storage/page_file.h"
#include "storage/header_page.h"
#include "common/byte_order.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;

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
               {48, 0, 8},
               {56, 11, 4},
               {60, 12, 4},
               {64, 0x0102030405060708ull, 8}};
  for (const Case& c : cases) {
    uint64_t got = c.width == 4 ? util::LoadLE32(b, c.off) : util::LoadLE64(b, c.off);
    EXPECT_EQ(got, c.want) << "offset " << c.off;
  }
  EXPECT_TRUE(std::equal(b.begin() + 328, b.begin() + 332, "vorn"));
  EXPECT_EQ(HeaderPage::Unmarshal(b), h);
}

TEST(HeaderPageTest, DescriptionUpTo512Bytes) {
  auto [h, err] = newHeader(std::string(512, 'd'));
  ASSERT_FALSE(err);
  EXPECT_EQ(h.Comment.back(), 'd');
  EXPECT_EQ(h.NextFreePage, 2u);
  EXPECT_LE(h.CreateTime, h.ModifyTime);
  auto [h2, err2] = newHeader(std::string(513, 'd'));
  EXPECT_EQ(err2.Message(), "描述字符串长度 513 超过最大限制 512");
}

TEST(HeaderPageTest, AllocatorTakesFreedPagesLastInFirstOut) {
  HeaderPage h = newHeader("").first;
  h.NextFreePage = 10;
  std::map<uint32_t, page::PageBuf> disk;
  auto push = [&](uint32_t id) {
    FreedPageImage(disk[id], h.FreePageStart);
    h.PushFree(id);
  };
  auto read = [&](uint32_t id, page::PageSpan b) {
    if (!disk.count(id)) return Error::FromErrno(5);
    std::copy(disk[id].begin(), disk[id].end(), b.begin());
    return Error();
  };
  push(5);
  push(7);
  EXPECT_EQ(h.FreePageStart, 7u);
  EXPECT_EQ(h.FreePageCount, 2u);
  EXPECT_EQ(util::LoadBE32(disk[7], 0), 5u);
  EXPECT_EQ(h.AllocatePage(read), 7u);
  EXPECT_EQ(h.FreePageStart, 5u);
  EXPECT_EQ(h.AllocatePage(read), 5u);
  EXPECT_EQ(h.AllocatePage(read), 10u);
  EXPECT_EQ(h.NextFreePage, 11u);

  push(3);
  disk.erase(3);  // an unreadable head stays on the list
  EXPECT_EQ(h.AllocatePage(read), 11u);
  EXPECT_EQ(h.FreePageStart, 3u);
}

TEST(PageFileTest, PagesLieAtTheirOffsetsAndReadsPastTheEndFail) {
  FaultFS fs;
  auto [f, err] = PageFile::Open("/f", fs);
  ASSERT_FALSE(err);
  page::PageBuf p;
  p.fill(9);  // no page type: read back unchecked
  ASSERT_FALSE(f->WritePageDirect(3, p));
  EXPECT_EQ(f->Size().first, 4096u + 3 * 16384);
  EXPECT_EQ(fs.Contents("/f")[4096 + 2 * 16384], 9);
  page::PageBuf buf;
  ASSERT_FALSE(f->ReadPageDirect(3, buf));
  EXPECT_EQ(buf, p);
  EXPECT_TRUE(f->ReadPageDirect(4, buf) == platform::ErrEOF);
  // A header read without a check: anything 4096 bytes long is returned as is.
  std::vector<uint8_t> junk(4096, 0xEE);
  fs.SetContents("/g", junk);
  auto [g, gerr] = PageFile::Open("/g", fs);
  auto [h, herr] = g->ReadHeader();
  ASSERT_FALSE(herr);
  EXPECT_EQ(h.PageSize, 0xEEEEEEEEu);
  EXPECT_TRUE(h.Validate() == ErrNotVornFile);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(f->Close().Errno(), EINVAL);
}

}  // namespace
}  // namespace vorn::core
