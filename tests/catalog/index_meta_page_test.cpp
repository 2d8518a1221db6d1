/*
 * Checks the index catalog, which keeps 60-byte index records after a 20-byte page header, against
 * an in-memory page store. The fixture starts an empty catalog on one page; tests change it
 * through im, and Reload() builds a second catalog from the same pages, so that in-memory state
 * and stored bytes are checked apart. Some tests edit page bytes directly and need a fresh load to
 * see the effect, and others compare the store's counters to show that a refused call wrote
 * nothing.
 */
#include <gtest/gtest.h>

#include "catalog/index_meta_page.h"
#include "common/byte_order.h"
#include "common/bytes.h"
#include "tests/support/mem_handle.h"

namespace vorn::core {
namespace {


class IndexCatalog : public ::testing::Test {
 protected:
  IndexCatalog() {
    first = mem.Handle().NewPage();
    EXPECT_FALSE(im.InitNew(first));
  }
  // Uses EXPECT because a failing ASSERT returns without a value, which a function returning a
  // catalog cannot do.
  IndexMetaPage Reload() {
    IndexMetaPage r(mem.Handle());
    Error err = r.Init(first);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  std::vector<uint8_t> ids{0};
  test::MemHandle mem;
  uint32_t first = 0;
  // Must be declared after mem, whose handle its initializer takes.
  IndexMetaPage im{mem.Handle()};
};

TEST_F(IndexCatalog, CreateWritesOneRecord) {
  auto [m, err] = im.CreateIndex("idx_Ts", IndexTypeTime, ids);
  ASSERT_FALSE(err);
  const page::PageBuf& p = mem.Page(first);
  // 20 header bytes plus one record of 60.
  EXPECT_EQ(page::ConstPageHdr(std::span<const uint8_t>(p)).UseSize(), 80u);
  EXPECT_EQ(util::BytesToString(std::span<const uint8_t>(p).subspan(20, 24)), "idx_Ts");
  EXPECT_EQ(p[20 + 24], IndexTypeTime);
  EXPECT_EQ(p[20 + 25], 1);
  EXPECT_EQ(util::LoadLE32(p, 20 + 44), 0u);
  EXPECT_EQ(m.EntryPage, 0u);
  EXPECT_EQ(im.findIndexMetaByName("idx_Ts")->IndexType, IndexTypeTime);
}

TEST_F(IndexCatalog, CreateRefusals) {
  ASSERT_FALSE(im.CreateIndex("dup", IndexTypeBTree, ids).second);
  // A count of 257 would become 1 if cut to a byte, so that list shows the check is made on the
  // full count.
  std::vector<uint8_t> ids16(16, 1), ids0, ids17(17, 1), ids257(257, 1);
  // A name with a zero byte is refused as such even when the part before it, dup, already exists.
  struct Case {
    std::string name;
    std::vector<uint8_t>* fields;
    Error want;
  } cases[] = {
      {"a", &ids0, ErrIndexFieldCount},   {"b", &ids17, ErrIndexFieldCount},
      {"c", &ids257, ErrIndexFieldCount}, {std::string(25, 'n'), &ids, ErrIndexNameTooLong},
      {"dup", &ids, ErrIndexExists},      {std::string("dup\0", 4), &ids, ErrNameHasZeroByte},
      {std::string("e\0f", 3), &ids, ErrNameHasZeroByte},
  };
  for (const Case& c : cases) {
    const int saves = mem.saves;
    EXPECT_EQ(im.CreateIndex(c.name, IndexTypeBTree, *c.fields).second, c.want) << c.name;
    EXPECT_EQ(mem.saves, saves);
  }
  EXPECT_EQ(std::string(ErrIndexFieldCount.Message()), "索引字段数量必须在 1-16 之间");
  // Accepted limits: 16 field ids, a 24-byte name stored without terminator.
  std::string name24(24, 'x');
  auto [m, err] = im.CreateIndex(name24, IndexTypeCompose, ids16);
  ASSERT_FALSE(err);
  EXPECT_EQ(m.Fields().size(), 16u);
  IndexMetaPage r = Reload();
  // These are dup and name24; the refused names left no record.
  EXPECT_EQ(r.Metas().size(), 2u);
  ASSERT_NE(r.findIndexMetaByName(name24), nullptr);
  EXPECT_EQ(r.findIndexMetaByName(name24)->Fields().size(), 16u);
}

TEST_F(IndexCatalog, SpillsToASecondPageAndReloadsInOrder) {
  for (int i = 0; i < 273; i++)
    ASSERT_FALSE(im.CreateIndex("i" + std::to_string(i), IndexTypeBTree, ids).second);
  // The second page's 80 used bytes mean it holds one record, so the first took 272, ending at 20
  // + 272 * 60 = 16340.
  const uint32_t second = page::ConstPageHdr(std::span<const uint8_t>(mem.Page(first))).NextPage();
  EXPECT_NE(second, 0u);
  EXPECT_EQ(im.LastPageID(), second);
  EXPECT_EQ(page::ConstPageHdr(std::span<const uint8_t>(mem.Page(second))).UseSize(), 80u);
  IndexMetaPage r = Reload();
  ASSERT_EQ(r.Metas().size(), 273u);
  for (int i = 0; i < 273; i++) EXPECT_EQ(r.Metas()[i].Name(), "i" + std::to_string(i));
  // Appending after reload continues on the last page.
  ASSERT_FALSE(r.CreateIndex("more", IndexTypeBTree, ids).second);
  EXPECT_EQ(Reload().Metas().back().Name(), "more");
}

TEST_F(IndexCatalog, SaveMetaWritesThroughByName) {
  ASSERT_FALSE(im.CreateIndex("a", IndexTypeTime, ids).second);
  ASSERT_FALSE(im.CreateIndex("b", IndexTypeBTree, ids).second);
  IndexMeta* b = im.findIndexMetaByName("b");
  // The pointer leads into im, so this changes memory at once; the page follows with saveMeta.
  b->EntryPage = 77;
  ASSERT_FALSE(im.saveMeta(*b));
  EXPECT_EQ(im.findIndexMetaByName("b")->EntryPage, 77u);
  EXPECT_EQ(Reload().findIndexMetaByName("b")->EntryPage, 77u);
  EXPECT_EQ(Reload().findIndexMetaByName("a")->EntryPage, 0u);

  const page::PageBuf before = mem.Page(first);
  IndexMeta ghost = *b;
  ghost.IndexName.fill(0);
  ghost.IndexName[0] = 'z';
  // An unknown name is no error: saveMeta reports success and writes nothing, so a caller cannot
  // learn from the result that the record is missing.
  EXPECT_FALSE(im.saveMeta(ghost));
  EXPECT_EQ(mem.Page(first), before);
}

TEST_F(IndexCatalog, AbsentRecordsAreLeftOut) {
  ASSERT_FALSE(im.CreateIndex("x", IndexTypeTime, ids).second);
  ASSERT_FALSE(im.CreateIndex("y", IndexTypeBTree, ids).second);
  // Byte 56 of the first record holds its absent flag, 0x80.
  mem.Page(first)[20 + 56] = 0x80;
  IndexMetaPage r = Reload();
  ASSERT_EQ(r.Metas().size(), 1u);
  EXPECT_EQ(r.findIndexMetaByName("x"), nullptr);
  // An absent record does not hold its name, so x can be created again.
  EXPECT_FALSE(r.CreateIndex("x", IndexTypeTime, ids).second);
}

// A definition made under the name of an absent one is written back over its own record:
// the absent record stays absent and the live one keeps what was saved.
TEST_F(IndexCatalog, SaveMetaSkipsAbsentRecordsOfTheSameName) {
  ASSERT_FALSE(im.CreateIndex("x", IndexTypeTime, ids).second);
  mem.Page(first)[20 + 56] = 0x80;
  IndexMetaPage r = Reload();
  ASSERT_FALSE(r.CreateIndex("x", IndexTypeTime, ids).second);
  IndexMeta* x = r.findIndexMetaByName("x");
  ASSERT_NE(x, nullptr);
  x->EntryPage = 77;
  ASSERT_FALSE(r.saveMeta(*x));
  EXPECT_EQ(mem.Page(first)[20 + 56], 0x80) << "the absent record came back";
  IndexMetaPage re = Reload();
  ASSERT_EQ(re.Metas().size(), 1u);
  EXPECT_EQ(re.Metas()[0].EntryPage, 77u);
}

// A record renamed to the name of another: both live, the second would take every write
// while saveMeta wrote its changes into the first. The catalog is refused; an absent
// record of the name is no second one.
TEST_F(IndexCatalog, TwoLiveRecordsOfOneNameAreRefused) {
  ASSERT_FALSE(im.CreateIndex("a", IndexTypeBTree, ids).second);
  ASSERT_FALSE(im.CreateIndex("b", IndexTypeBTree, ids).second);
  // The second record starts at 20 + 60 = 80 with its name, so one byte turns b into a.
  mem.Page(first)[20 + 60] = 'a';
  IndexMetaPage r(mem.Handle());
  Error err = r.Init(first);
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_TRUE(r.Metas().empty());
  mem.Page(first)[20 + 56] = 0x80;
  ASSERT_EQ(Reload().Metas().size(), 1u);
}

TEST_F(IndexCatalog, CreateDoesNotWriteOverAPageItCannotRead) {
  ASSERT_FALSE(im.CreateIndex("x", IndexTypeTime, ids).second);
  mem.failReads.insert(first);
  const int saves = mem.saves, news = mem.news;
  EXPECT_TRUE(im.CreateIndex("y", IndexTypeTime, ids).second);
  EXPECT_EQ(mem.saves, saves);
  // A failed read must not pass for a full page, which would chain a new one.
  EXPECT_EQ(mem.news, news);
  // The refused y must not stay in memory either, where it would have no stored record behind it.
  EXPECT_EQ(im.Metas().size(), 1u);
}

}  // namespace
}  // namespace vorn::core
