// Page checksums: a committed page whose bytes change on disk is corrupt the first time it
// is read, wherever the change falls; pages of earlier versions and pages without a type
// are read unchecked, and in a file whose header promises that every page carries its
// mark, a page without one is corrupt.
#include "storage/page_checksum.h"

#include <gtest/gtest.h>

#include "tests/storage/store_model.h"

namespace vorn::core {
namespace {

using namespace storetest;  // NOLINT

// A new file holding one committed data page; returns its id.
uint32_t OneCommittedPage(FaultFS& fs) {
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  if (err) return 0;
  const uint32_t id = s->Handle().NewPage();
  page::PageBuf b{};
  page::PageHdr(b).SetType(page::DataIndex);
  page::PageHdr(b).SetPageID(id);
  page::PageHdr(b).SetUseSize(200);
  for (int k = 20; k < 200; k++) b[k] = static_cast<uint8_t>(k);
  EXPECT_FALSE(s->Handle().SavePage(id, b));
  EXPECT_FALSE(s->Close());
  return id;
}

TEST(PageChecksumTest, AnyChangedByteOfACommittedPageIsCorruptOnFirstRead) {
  FaultFS fs;
  const uint32_t id = OneCommittedPage(fs);
  ASSERT_NE(id, 0u);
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
    bool corrupt;          // in a file that may hold pages of earlier versions
    bool corruptIfMarked;  // in a file whose every page carries its mark
  } cases[] = {
      {"page of an earlier version", page::DataIndex, 0, 0, 0, false, true},
      {"log page", page::WALIndex, 0, 0, 0, false, false},
      {"freed page (bytes 0..3 are a link)", 0, 0, 1, 7, false, false},
      {"checksum without its mark", page::DataIndex, 0, 0x12, 0x34, true, true},
      {"unknown mark", page::DataIndex, 0x33, 0, 0, true, true},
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
    EXPECT_EQ(page::VerifyChecksum(5, b, true).IsCorrupt(), c.corruptIfMarked);
  }
}

// Damage that clears a page's mark and checksum (bytes 1..3) makes it look like a page of
// an earlier version: in a file this version created it is corrupt, whatever else changed
// on the page. A file without the promise (made by a version before it) reads such a
// page unchecked as before; so does a file whose header an earlier version wrote, and the
// promise is then gone for good (the next commit's header does not carry it).
TEST(PageChecksumTest, AClearedMarkIsCorruptWhereTheFilePromisesMarks) {
  enum class Header { AsMade, WithoutPromise, OfAnEarlierVersion };
  struct Case {
    const char* name;
    Header header;
    bool corrupt;
  } cases[] = {
      {"file of this version", Header::AsMade, true},
      {"file of a version before the promise", Header::WithoutPromise, false},
      {"header written by an earlier version", Header::OfAnEarlierVersion, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    const uint32_t id = OneCommittedPage(fs);
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> file = fs.Contents(kPath);
    ASSERT_EQ(HeaderPage::Unmarshal(file).GlobalFlags & FlagEveryPageMarked, FlagEveryPageMarked);
    for (size_t at : {size_t{0}, PageOffset(1)}) {  // the two header slots
      std::span<uint8_t> slot = std::span<uint8_t>(file).subspan(at, page::PageSize4K);
      HeaderPage h = HeaderPage::Unmarshal(slot);
      if (c.header == Header::WithoutPromise) h.GlobalFlags = 0;
      if (c.header == Header::OfAnEarlierVersion) {
        if (at != 0) {
          std::fill(slot.begin(), slot.end(), uint8_t{0});  // an earlier version has no slot 1
          continue;
        }
        h.SlotFormat = 0;
        h.SlotSequence = 0;
      }
      h.Marshal(slot);
    }
    const size_t pg = PageOffset(id);
    std::fill_n(file.begin() + static_cast<long>(pg) + 1, 3, uint8_t{0});
    file[pg + 150] ^= 0x01;
    fs.SetContents(kPath, file);

    auto [s, err] = PageStore::Open(kPath, {&fs});
    ASSERT_FALSE(err) << err.Message();
    page::PageBuf buf;
    Error rerr = s->Handle().ReadPage(id, buf);
    EXPECT_EQ(rerr.IsCorrupt(), c.corrupt) << rerr.Message();
    if (!c.corrupt) {
      EXPECT_EQ(buf[150], file[pg + 150]);
    }
    const uint32_t other = s->Handle().NewPage();
    page::PageBuf b{};
    page::PageHdr(b).SetType(page::DataIndex);
    page::PageHdr(b).SetPageID(other);
    ASSERT_FALSE(s->Handle().SavePage(other, b));
    ASSERT_FALSE(s->Close());
    const bool promised = (HeaderPage::Unmarshal(fs.Contents(kPath)).GlobalFlags & FlagEveryPageMarked) != 0;
    EXPECT_EQ(promised, c.header == Header::AsMade) << "the promise after a commit";
  }
}

}  // namespace
}  // namespace vorn::core
