#include "index/data_page.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::datapage {
namespace {

Bytes Key(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}

// A stored row: pk, version byte 1, an 8-byte field, then `extra` filler bytes.
Bytes Row(uint64_t pk, uint64_t field, size_t extra = 0, uint8_t fill = 0xAB) {
  Bytes b(17 + extra, fill);
  util::StoreBE64(b, 0, pk);
  b[8] = 1;
  util::StoreBE64(b, 9, field);
  return b;
}

class DataPageTest : public ::testing::Test {
 protected:
  test::MemHandle mem;
  const page::HandleDb& h = mem.Handle();

  std::unique_ptr<DataPage> Reload(uint32_t id) {
    auto [p, err] = DataPage::Load(h, id);
    EXPECT_FALSE(err) << err.Message();
    return std::move(p);
  }
};

TEST_F(DataPageTest, NewPageSavedIsEmptyAndWellFormed) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->Save());
  auto& img = mem.Page(p->PageID());
  EXPECT_EQ(img[0], 2);
  EXPECT_EQ(util::LoadLE32(img, 4), p->PageID());
  EXPECT_EQ(util::LoadLE32(img, 16), 40u);
  EXPECT_EQ(util::LoadLE32(img, 20), 0u);
  auto q = Reload(p->PageID());
  EXPECT_TRUE(q->AllDeleted());
  EXPECT_FALSE(q->FindRow(DataPage::RowKey::ByPK(Key(1))).second);
  EXPECT_FALSE(q->FindRow(DataPage::RowKey::ByField(Key(1), 9)).second);
  EXPECT_EQ(q->DeleteRow(DataPage::RowKey::ByPK(Key(1))), errNotFound);
}

TEST_F(DataPageTest, BoundsFollowAppendsNotDeletes) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(5, 50)));
  EXPECT_EQ(p->MinPK(), 5u);
  EXPECT_EQ(p->MaxPK(), 5u);
  ASSERT_FALSE(p->AppendRow(Row(3, 30)));
  ASSERT_FALSE(p->AppendRow(Row(9, 90)));
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(Key(9))));
  ASSERT_FALSE(p->Save());
  auto q = Reload(p->PageID());
  EXPECT_EQ(q->MinPK(), 3u);
  EXPECT_EQ(q->MaxPK(), 9u);
  EXPECT_EQ(util::LoadBE64(q->Image(), 24), 3u);
  EXPECT_EQ(util::LoadBE64(q->Image(), 32), 9u);
  EXPECT_EQ(q->Count(), 3u);
}

TEST_F(DataPageTest, DeleteIsFinalAndKeepsSlotCount) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 10)));
  ASSERT_FALSE(p->AppendRow(Row(2, 20)));
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(Key(1))));
  EXPECT_EQ(p->DeleteRow(DataPage::RowKey::ByPK(Key(1))), errNotFound);
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByPK(Key(1))).second);
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_FALSE(p->AllDeleted());
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByField(Key(20), 9)));
  EXPECT_TRUE(p->AllDeleted());
  EXPECT_EQ(p->UpdateRow(DataPage::RowKey::ByField(Key(20), 9), Row(2, 20)), errNotFound);
}

// Keys need not ascend in slot order: every lookup walks every slot.
TEST_F(DataPageTest, RowsInAnyOrderAreFound) {
  auto p = DataPage::New(h);
  for (uint64_t pk : {1, 7, 4}) ASSERT_FALSE(p->AppendRow(Row(pk, pk * 10)));
  const Bytes k4 = Key(4), k44 = Key(44);
  EXPECT_TRUE(p->FindRow(DataPage::RowKey::ByPK(k4)).second);
  EXPECT_FALSE(p->UpdateRow(DataPage::RowKey::ByPK(k4), Row(4, 44)));
  auto [row, found] = p->FindRow(DataPage::RowKey::ByField(k44, 9));
  ASSERT_TRUE(found);
  EXPECT_EQ(util::LoadBE64(row, 0), 4u);
  // Both keys given: both must match.
  EXPECT_TRUE(p->FindRow({k4, k44, 9}).second);
  EXPECT_FALSE(p->FindRow({Key(1), k44, 9}).second);
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(k4)));
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByField(k44, 9)).second);
}

TEST_F(DataPageTest, UpdateInPlaceShorterPadsLongerRefused) {
  auto p = DataPage::New(h);
  Bytes old = Row(1, 10, 13);  // 30 bytes
  ASSERT_EQ(old.size(), 30u);
  ASSERT_FALSE(p->AppendRow(old));
  ASSERT_FALSE(p->Save());
  int saves = mem.saves;
  ASSERT_FALSE(p->UpdateRow(DataPage::RowKey::ByPK(Key(1)), Row(1, 11, 3)));  // 20 bytes
  EXPECT_EQ(mem.saves, saves + 1);
  auto q = Reload(p->PageID());
  auto [row, found] = q->FindRow(DataPage::RowKey::ByPK(Key(1)));
  ASSERT_TRUE(found);
  ASSERT_EQ(row.size(), 30u);
  EXPECT_EQ(util::LoadBE64(row, 9), 11u);
  for (size_t i = 20; i < 30; i++) EXPECT_EQ(row[i], 0) << i;

  Bytes before(q->Image().begin(), q->Image().end());
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByPK(Key(1)), Row(1, 12, 14)), errRowTooLarge);  // 31 bytes
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByField(Key(11), 9), Row(1, 12, 14)), errRowTooLarge);
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByPK(Key(2)), Row(2, 1)), errNotFound);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), q->Image().begin()));
}

TEST_F(DataPageTest, RoomCheckAtPageEnd) {
  auto p = DataPage::New(h);
  EXPECT_FALSE(p->IsFull(PageSize - 40 - 4 - 1));
  EXPECT_TRUE(p->IsFull(PageSize - 40 - 4));
  EXPECT_EQ(p->AppendRow(Bytes(PageSize - 40 - 4, 1)), errRowTooLarge);
  EXPECT_EQ(p->Count(), 0u);
  EXPECT_FALSE(p->AppendRow(Bytes(MaxStoredRow, 1)));
  // A full page refuses further rows instead of writing past its end.
  EXPECT_EQ(p->AppendRow(Bytes(8, 2)), errRowTooLarge);
  EXPECT_EQ(p->Count(), 1u);
}

TEST_F(DataPageTest, IndexKeyOfExactSizeRowAndShortKeys) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 77)));      // exactly 17 bytes
  ASSERT_FALSE(p->AppendRow(Bytes{1, 2, 3}));  // too short for any key: skipped
  EXPECT_TRUE(p->FindRow(DataPage::RowKey::ByField(Key(77), 9)).second);
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByField(Key(77), 10)).second);
  Bytes shortKey{0, 0, 0};
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByPK(shortKey)).second);
  EXPECT_EQ(p->DeleteRow(DataPage::RowKey::ByField(shortKey, 9)), errNotFound);
  EXPECT_EQ(p->UpdateRow(DataPage::RowKey::ByPK(shortKey), Row(1, 1)), errNotFound);
}

// Pages read from disk are checked before any slot is walked.
TEST_F(DataPageTest, LoadRejectsMalformedPages) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 10)));
  ASSERT_FALSE(p->AppendRow(Row(2, 20)));
  ASSERT_FALSE(p->Save());
  const uint32_t id = p->PageID();
  page::PageBuf good = mem.Page(id);
  struct Case {
    const char* name;
    std::function<void(page::PageBuf&)> damage;
  } cases[] = {
      {"kind byte", [](page::PageBuf& b) { b[0] = 5; }},
      {"data end past page", [](page::PageBuf& b) { util::StoreLE32(b, 16, PageSize + 1); }},
      {"data end below header", [](page::PageBuf& b) { util::StoreLE32(b, 16, 12); }},
      {"huge count", [](page::PageBuf& b) { util::StoreLE32(b, 20, 0xFFFFFFFF); }},
      {"count one too many", [](page::PageBuf& b) { util::StoreLE32(b, 20, 3); }},
      {"slot past data end", [](page::PageBuf& b) { util::StoreLE32(b, 40, 0x7FFFFFF0); }},
      {"slots short of data end", [](page::PageBuf& b) { util::StoreLE32(b, 16, 40 + 21 + 21 + 4); }},
  };
  for (const auto& c : cases) {
    mem.Page(id) = good;
    c.damage(mem.Page(id));
    auto [q, err] = DataPage::Load(h, id);
    EXPECT_TRUE(err.IsCorrupt()) << c.name;
    EXPECT_EQ(q, nullptr) << c.name;
  }
  mem.Page(id) = good;
  mem.failReads.insert(id);
  auto [q, err] = DataPage::Load(h, id);
  EXPECT_EQ(err.Errno(), EIO);
  EXPECT_FALSE(err.IsCorrupt());
}

}  // namespace
}  // namespace vorn::datapage
