// Catalog pages are input from disk. Each case damages one field of a table or index
// catalog page (or a schema area) and loads the catalog again: it must either refuse the
// file with a clear error or load, and never read out of bounds (run under the sanitizers).
#include <gtest/gtest.h>

#include <functional>

#include "catalog/table_page.h"
#include "common/byte_order.h"
#include "rows/row_codec.h"
#include "tests/catalog/catalog_fixture.h"

namespace vorn::core {
namespace {

using test::CatalogStore;

// Two tables, "Ts" (record at 20, pages 3..5) and "Other" (record at 356, pages 6..8);
// "Ts" has a time index and a secondary index on index catalog page 5.
std::unique_ptr<CatalogStore> MakeStore() {
  auto s = std::make_unique<CatalogStore>();
  auto tp = s->Load();
  auto [t, err] = tp->Create("Ts", test::TsFields());
  EXPECT_FALSE(err);
  EXPECT_FALSE(tp->Create("Other", test::TsFields()).second);
  // Field ids are positions in TsFields: 0 is TS, 1 is Name. The definitions are written to the
  // store's pages, which outlive tp, so a later Load finds them.
  std::vector<uint8_t> ts{0}, name{1};
  EXPECT_FALSE(t->indexMeta.CreateIndex("idx_Ts", IndexTypeTime, ts).second);
  EXPECT_FALSE(t->indexMeta.CreateIndex("idx_Name", IndexTypeBTree, name).second);
  return s;
}

// Page ids and offsets follow the layout MakeStore produces; creating tables or indexes there in
// another order moves them, and the cases would damage unrelated bytes.
constexpr uint32_t kCat = 2, kIdx = 5;
// A table takes an 80-byte record and a 256-byte schema area, so after the 20-byte page header the
// second record is at 20 + 80 + 256 = 356.
constexpr uint32_t kRec1 = 20, kRec2 = 20 + 80 + 256;
// The first schema area starts at 100. Its last 6 bytes, from 350, link to the next segment: a
// 4-byte page id, then a 2-byte offset in that page.
constexpr uint32_t kSchema1 = kRec1 + 80, kLink1 = kSchema1 + 256 - 6;

// Corrupt and ReadError both need the load to fail and differ in IsCorrupt(): damaged content
// against a page that could not be read. Either accepts both outcomes, leaving just the absence of
// faults to check.
enum class Want { Corrupt, ReadError, Loads, Either };

// After a load that succeeded, every table must still be usable without faults.
void Exercise(TablePage& tp) {
  for (const auto& t : tp.Tables()) {
    // Errors are fine in this function, so results are dropped or merely tested; what counts is
    // that no call faults. The row gives TS alone and leaves Name and Age out.
    auto [row, err] = serializeRow(*t, std::vector<FieldValue>{{"TS", uint64_t{5}}});
    if (!err) (void)deserializeRow(*t, row);
    // The junk is 0xFF throughout but for byte 0, which names the active version, so the row
    // points at a schema the table knows while its contents stay nonsense.
    Bytes junk(300, 0xFF);
    junk[0] = t->activeVersion;
    (void)deserializeRow(*t, junk);
    for (const IndexMeta& m : t->indexMeta.Metas()) (void)t->indexMeta.findIndexMetaByName(m.Name());
    (void)t->saveTableInfo();
  }
  (void)tp.Create("fresh", test::TsFields());
}

TEST(CorruptCatalog, EachDamagedFieldIsRefusedOrLoads) {
  using M = std::function<void(test::MemHandle&)>;
  // These helpers prepare damage that runs later, on a store not made yet; the inner lambda copies
  // the arguments with [=] because they are gone by then.
  auto set8 = [](uint32_t pg, uint32_t off, uint8_t v) -> M {
    return [=](test::MemHandle& m) { m.Page(pg)[off] = v; };
  };
  auto set16 = [](uint32_t pg, uint32_t off, uint16_t v) -> M {
    return [=](test::MemHandle& m) { util::StoreLE16(m.Page(pg), off, v); };
  };
  auto set32 = [](uint32_t pg, uint32_t off, uint32_t v) -> M {
    return [=](test::MemHandle& m) { util::StoreLE32(m.Page(pg), off, v); };
  };
  auto link = [&](uint32_t next, uint16_t off) -> M {
    return [=](test::MemHandle& m) {
      util::StoreLE32(m.Page(kCat), kLink1, next);
      util::StoreLE16(m.Page(kCat), kLink1 + 4, off);
    };
  };
  struct Case {
    const char* what;
    M damage;
    Want want;
    // Index damage leaves both tables in place, so 2 holds there. A catalog UseSize of 356 + 79 =
    // 435 ends one byte short of the second record's 80, which drops that table and leaves 1; 356
    // + 100 = 456 takes in the record but cuts its schema area, and that is refused.
    size_t tables = 2;  // when it loads
  } cases[] = {
      {"catalog page type", set8(kCat, 0, 0), Want::Corrupt},
      {"catalog page carries another page id", set32(kCat, 4, 6), Want::Corrupt},
      {"catalog UseSize below the header", set32(kCat, 16, 3), Want::Corrupt},
      {"catalog UseSize past any record", set32(kCat, 16, 20 + 80 + 16384 + 1), Want::Corrupt},
      {"catalog UseSize cuts a schema area", set32(kCat, 16, kRec2 + 100), Want::Corrupt},
      {"catalog UseSize drops the last record", set32(kCat, 16, kRec2 + 79), Want::Loads, 1},
      {"catalog chain loops", set32(kCat, 12, kCat), Want::Corrupt},
      {"catalog chain to a missing page", set32(kCat, 12, 999), Want::ReadError},
      {"catalog chain to an index page", set32(kCat, 12, kIdx), Want::Corrupt},
      {"schema area size 0", set16(kCat, kRec1 + 58, 0), Want::Corrupt},
      {"schema area size 65535", set16(kCat, kRec1 + 58, 0xFFFF), Want::Corrupt},
      {"schema area size misaligns the next record", set16(kCat, kRec1 + 58, 300), Want::Either},
      {"record flagged absent", set8(kCat, kRec1 + 24, 0x80), Want::Loads, 1},
      {"schema link to the catalog page", link(kCat, 600), Want::Corrupt},
      {"schema link loops to itself", link(kCat, kSchema1), Want::Corrupt},
      {"schema link to a missing page", link(999, 100), Want::ReadError},
      {"schema link offset off the page", link(4, 16380), Want::Corrupt},
      {"schema link offset in the header", link(4, 2), Want::Corrupt},
      {"schema link to an empty heap segment", link(4, 100), Want::Loads},
      // The schema is checked against its record: counts, widths, ids, the active version.
      {"schema field count 255", set8(kCat, kSchema1 + 1, 255), Want::Corrupt},
      {"schema field count 2", set8(kCat, kSchema1 + 1, 2), Want::Corrupt},
      {"schema name length 255", set8(kCat, kSchema1 + 3, 255), Want::Corrupt},
      {"schema version names field 200", set8(kCat, kSchema1 + 22, 200), Want::Corrupt},
      {"schema version names field 3", set8(kCat, kSchema1 + 22, 3), Want::Corrupt},
      {"schema version id count 255", set8(kCat, kSchema1 + 19, 255), Want::Corrupt},
      {"schema active version unknown", set8(kCat, kSchema1, 9), Want::Corrupt},
      {"schema field type of width 0", set8(kCat, kSchema1 + 2, 0), Want::Corrupt},
      {"schema field type unregistered", set8(kCat, kSchema1 + 6, 0x7F), Want::Corrupt},
      {"record field count 4", set8(kCat, kRec1 + 25, 4), Want::Corrupt},
      {"record active field count 0", set8(kCat, kRec1 + 26, 0), Want::Corrupt},
      {"record row size 1", set16(kCat, kRec1 + 56, 1), Want::Corrupt},
      {"index catalog missing", set32(kCat, kRec1 + 64, 999), Want::ReadError},
      {"index catalog page 0", set32(kCat, kRec1 + 64, 0), Want::Corrupt},
      {"index catalog is a data page", set32(kCat, kRec1 + 64, 3), Want::Corrupt},
      {"index page type", set8(kIdx, 0, 2), Want::Corrupt},
      {"index page carries another page id", set32(kIdx, 4, 8), Want::Corrupt},
      {"index UseSize past the page", set32(kIdx, 16, page::PageSize + 1), Want::Corrupt},
      {"index UseSize below the header", set32(kIdx, 16, 0), Want::Corrupt},
      {"index chain loops", set32(kIdx, 12, kIdx), Want::Corrupt},
      {"index field count 0", set8(kIdx, 20 + 25, 0), Want::Corrupt},
      {"index field count 17", set8(kIdx, 20 + 25, 17), Want::Corrupt},
      {"index record flagged absent", set8(kIdx, 20 + 56, 0x80), Want::Loads},
      {"index UseSize cuts the last record", set32(kIdx, 16, 20 + 60 + 59), Want::Loads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store per case keeps damage from adding up, so a result belongs to one field.
    auto s = MakeStore();
    c.damage(s->mem);
    Error err;
    auto tp = s->Load(&err);
    switch (c.want) {
      case Want::Corrupt:
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.IsCorrupt()) << err.Message();
        EXPECT_EQ(err.Message().rfind("corrupt page ", 0), 0u);
        // A refused catalog must not leave behind tables read before the damage was met.
        EXPECT_TRUE(tp->Tables().empty());
        break;
      case Want::ReadError:
        ASSERT_TRUE(err);
        // A chain or link to the missing page 999 fails in the store's read, so it must not be
        // reported as corruption.
        EXPECT_FALSE(err.IsCorrupt()) << err.Message();
        break;
      case Want::Loads:
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(tp->Tables().size(), c.tables);
        break;
      case Want::Either:
        break;
    }
    if (!err) Exercise(*tp);
  }
}

// Every byte of both catalog pages' used areas, overwritten in turn with 0xFF and with
// 0x00: loading either refuses or succeeds, and the loaded tables stay usable.
TEST(CorruptCatalog, ByteSweepNeverFaults) {
  // The used areas end at 356 + 80 + 256 = 692 and 20 + 2 * 60 = 140, page headers included, so
  // the sweep makes (692 + 140) * 2 = 1664 loads.
  const uint32_t catEnd = kRec2 + 80 + 256, idxEnd = 20 + 2 * 60;
  for (uint32_t pg : {kCat, kIdx}) {
    for (uint32_t off = 0; off < (pg == kCat ? catEnd : idxEnd); off++) {
      for (uint8_t v : {uint8_t{0xFF}, uint8_t{0x00}}) {
        auto s = MakeStore();
        // A byte that already holds v leaves the page intact, one reason why no particular outcome
        // is asserted here.
        s->mem.Page(pg)[off] = v;
        Error err;
        auto tp = s->Load(&err);
        if (!err) Exercise(*tp);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::core
