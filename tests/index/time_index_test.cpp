#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/time_handler.h"
#include "index/time_placement.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

using datapage::DataPage;

// The timestamp is big-endian, so comparing keys byte by byte orders them as unsigned numbers. A
// len above 8 only adds zero bytes, so equal timestamps give equal keys; len must be at least 8 to
// hold the number.
Bytes TS(uint64_t t, size_t len = 8) {
  Bytes b(len, 0);
  util::StoreBE64(b, 0, t);
  return b;
}

// Row bytes: version 1, the key field (keyLen bytes, timestamp first), then payload bytes.
Bytes RowBytes(uint64_t t, size_t keyLen = 8, size_t payload = 34, uint8_t fill = 7) {
  Bytes r(1 + keyLen + payload, fill);
  r[0] = 1;
  // Clears the fill from the key field so that it equals TS(t, keyLen) byte for byte; with a
  // 1500-byte key, the bytes after the timestamp would otherwise differ from the search key.
  std::fill(r.begin() + 1, r.begin() + 1 + keyLen, 0);
  util::StoreBE64(r, 1, t);
  return r;
}

// A stored row is the 8-byte id followed by the row bytes. The id is therefore at offset 0, the
// version byte at 8 and the timestamp at 9, where the property test reads it.
uint64_t PkOf(const Bytes& stored) { return util::LoadBE64(stored, 0); }

class TimeIndexTest : public ::testing::Test {
 protected:
  test::MemHandle mem;
  // Bound to mem during construction, so it must stay declared after mem.
  const HandleDb& h = mem.Handle();
  TimeIndexHandler idx;
  uint32_t entry = 0;

  void Put(uint64_t t, uint64_t pk, size_t keyLen = 8, size_t payload = 34) {
    auto [id, err] = idx.Insert(h, entry, TS(t, keyLen), pk, RowBytes(t, keyLen, payload));
    ASSERT_FALSE(err) << err.Message();
    // Insert takes entry by reference, so this holds for the first row too, when entry changes
    // from 0 to the new page.
    ASSERT_EQ(id, entry);
  }
  // The 12 is an 8-byte timestamp plus a 4-byte data page id, so this reads only indexes with
  // 8-byte keys.
  ChainPage Chain(uint32_t id) { return readChainPage(h, id, 12).first; }
};

TEST_F(TimeIndexTest, FirstInsertBuildsDataPageAndEntryWithRealID) {
  Put(1000, 42);
  ChainPage c = Chain(entry);
  EXPECT_EQ(c.entryLen, 12u);
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(util::LoadBE64(c.Entry(0), 0), 1000u);
  uint32_t dataID = util::LoadBE32(c.Entry(0), 8);
  auto [p, err] = DataPage::Load(h, dataID);
  ASSERT_FALSE(err);
  Bytes pk = TS(42);
  EXPECT_TRUE(p->FindRow(DataPage::RowKey::ByPK(pk)).second);
  EXPECT_EQ(p->MinPK(), 42u);
}

TEST_F(TimeIndexTest, EdgeCasesOfOnePage) {
  for (uint64_t t = 1000; t <= 5000; t += 1000) Put(t, t / 1000);
  EXPECT_EQ(Chain(entry).count, 1u);
  Put(500, 6);  // below the first entry: same data page
  EXPECT_EQ(Chain(entry).count, 1u);
  struct Case {
    uint64_t t;
    bool found;
    uint64_t pk;
  } cases[] = {{500, true, 6},  {1000, true, 1},  {3000, true, 3},
               {5000, true, 5}, {4500, false, 0}, {0, false, 0}};
  // 4500 falls between two stored timestamps and 0 lies below them all, so both must miss although
  // a data page covers or borders them.
  for (const auto& c : cases) {
    auto [row, found] = idx.Search(h, entry, TS(c.t), AnyPK);
    EXPECT_EQ(found, c.found) << c.t;
    if (found) {
      EXPECT_EQ(PkOf(row), c.pk) << c.t;
    }
  }
  EXPECT_EQ(idx.Delete(h, entry, TS(4500), AnyPK), ErrNotFound);
  EXPECT_FALSE(idx.Delete(h, entry, TS(3000), AnyPK));
  EXPECT_FALSE(idx.Search(h, entry, TS(3000), AnyPK).second);
  EXPECT_TRUE(idx.Search(h, entry, TS(2000), AnyPK).second);
  // Update in place keeps the timestamp; the id slot takes the given id.
  EXPECT_FALSE(idx.Update(h, entry, TS(1000), RowBytes(1000, 8, 34, 9), 77));
  auto [row, found] = idx.Search(h, entry, TS(1000), AnyPK);
  ASSERT_TRUE(found);
  EXPECT_EQ(PkOf(row), 77u);
  EXPECT_EQ(row.back(), 9);
  EXPECT_EQ(idx.Update(h, entry, TS(4500), RowBytes(4500), 1), ErrNotFound);
}

TEST_F(TimeIndexTest, FullDataPageOpensNewPageAndEntry) {
  uint64_t t = 0;
  // The entry test comes first because there is no chain page to read before the first Put. The
  // loop ends on the very insert that adds the second entry, which leaves t as the timestamp of
  // the row that opened the new page.
  while (entry == 0 || Chain(entry).count < 2) {
    t += 10;
    Put(t, t);
  }
  ChainPage c = Chain(entry);
  ASSERT_EQ(c.count, 2u);
  EXPECT_EQ(util::LoadBE64(c.Entry(1), 0), t);  // the row that opened the page
  // Above the second entry's timestamp, so it must join that page: the opening row and this one
  // make the count of 2 below.
  Put(t + 5, 999999);
  uint32_t second = util::LoadBE32(c.Entry(1), 8);
  auto [p, err] = DataPage::Load(h, second);
  ASSERT_FALSE(err);
  EXPECT_EQ(p->Count(), 2u);
}

// A long row (a row of a wide schema version) whose timestamp falls between the short rows
// of a full page: the cut nearest the middle leaves a part that does not fit, and with the
// row in the middle no cut leaves two parts that fit. The page splits where both parts fit,
// or into three, by insert and by an update that grows a row past its slot alike: on a
// chain of one page, between full pages with room further on, and (1,500-byte keys, 10
// entries a chain page) with the new entries on a full chain page or past its end.
TEST(TimeIndexSplit, LongRowInsideAFullPageSplitsIt) {
  const size_t longPayload = 12000;
  struct Case {
    const char* name;
    size_t keyLen, payload;  // of the short rows
    uint64_t pagesBefore;    // full pages before the one the long row goes to
    uint64_t rowsAfter;      // rows on pages after it
    uint64_t pos;            // the long row goes just after this many rows of its page
    bool byUpdate;           // an update grows the row before that point instead
    uint64_t pagesAdded;
  } cases[] = {
      // Stored rows of 100 bytes take 104 bytes of a page: 157 fill one.
      {"insert, cut after the row", 8, 83, 0, 0, 40, false, 1},
      {"insert, three pages", 8, 83, 0, 0, 78, false, 2},
      {"update, three pages", 8, 83, 0, 0, 78, true, 2},
      {"insert between full pages", 8, 83, 1, 177, 78, false, 2},
      {"update between full pages", 8, 83, 1, 177, 78, true, 2},
      // Stored rows of 1,509 bytes: 10 a page.
      {"insert, full chain page", 1500, 0, 8, 10, 5, false, 2},
      {"update, full chain page", 1500, 0, 8, 10, 5, true, 2},
      {"insert, end of a full chain page", 1500, 0, 9, 0, 5, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const HandleDb& h = mem.Handle();
    TimeIndexHandler idx;
    uint32_t entry = 0;
    const uint64_t perPage = (datapage::PageSize - datapage::HdrSize - 1) / (4 + 8 + 1 + c.keyLen + c.payload);
    const uint64_t shortRows = (c.pagesBefore + 1) * perPage + c.rowsAfter;
    for (uint64_t i = 1; i <= shortRows; i++) {
      ASSERT_FALSE(idx.Insert(h, entry, TS(i * 10, c.keyLen), i, RowBytes(i * 10, c.keyLen, c.payload)).second) << i;
    }
    TimeChainReport before = CheckTimeChain(h, entry);
    ASSERT_FALSE(before.err) << before.err.Message();
    ASSERT_EQ(before.dataPages, c.pagesBefore + 1 + (c.rowsAfter + perPage - 1) / perPage);
    const uint64_t pos = c.pagesBefore * perPage + c.pos;
    uint64_t longTs = pos * 10 + 5, longPK = 100000;
    if (c.byUpdate) {
      longTs = pos * 10;
      longPK = pos;
    }
    const Bytes longRow = RowBytes(longTs, c.keyLen, longPayload);
    Error err = c.byUpdate ? idx.Update(h, entry, TS(longTs, c.keyLen), longRow, longPK)
                           : idx.Insert(h, entry, TS(longTs, c.keyLen), longPK, longRow).second;
    EXPECT_FALSE(err) << err.Message();
    if (err) continue;
    TimeChainReport after = CheckTimeChain(h, entry);
    ASSERT_FALSE(after.err) << after.err.Message();
    EXPECT_EQ(after.rows, shortRows + (c.byUpdate ? 0 : 1));
    EXPECT_EQ(after.dataPages, before.dataPages + c.pagesAdded);
    EXPECT_EQ(after.emptyDataPages, 0u);
    for (uint64_t i = 1; i <= shortRows; i++) {
      auto [row, found] = idx.Search(h, entry, TS(i * 10, c.keyLen), i);
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(row.size(), 8 + 1 + c.keyLen + (i == longPK ? longPayload : c.payload)) << i;
    }
    auto [row, found] = idx.Search(h, entry, TS(longTs, c.keyLen), longPK);
    ASSERT_TRUE(found);
    EXPECT_EQ(row.size(), 8 + longRow.size());
  }
}

// Timestamps are unsigned: values at and above 2^63 sort after smaller ones.
TEST_F(TimeIndexTest, HighTimestampsCompareUnsigned) {
  // As a signed number 2^63 is negative, so a signed comparison would sort this group before the
  // one starting at 1.
  const uint64_t big = uint64_t{1} << 63;
  uint64_t pk = 0;
  for (uint64_t base : {uint64_t{1}, big, big + 1000000}) {
    for (int i = 0; i < 400; i++) Put(base + i, ++pk);
  }
  // Ids were given out in insertion order, so restarting the counter and repeating the same loops
  // yields the id expected for each timestamp.
  pk = 0;
  for (uint64_t base : {uint64_t{1}, big, big + 1000000}) {
    for (int i = 0; i < 400; i++) {
      auto [row, found] = idx.Search(h, entry, TS(base + i), AnyPK);
      ASSERT_TRUE(found) << base + i;
      EXPECT_EQ(PkOf(row), ++pk);
    }
  }
  EXPECT_NE(idx.CandidatePages(h, entry, TS(big + 5)).first,
            idx.CandidatePages(h, entry, TS(5)).first);
}

TEST_F(TimeIndexTest, RowTooLargeRefusedBeforeAnyWrite) {
  // The row bytes alone already measure MaxStoredRow, and the 8-byte id stored in front takes them
  // past it.
  auto [id, err] = idx.Insert(h, entry, TS(1), 1, Bytes(datapage::MaxStoredRow, 1));
  EXPECT_EQ(err, datapage::errRowTooLarge);
  EXPECT_EQ(entry, 0u);
  EXPECT_EQ(mem.news + mem.saves, 0);
  Put(1, 1);
  // The same refusal is checked on an existing index, where a late size check could already have
  // allocated or saved a page.
  int news = mem.news, saves = mem.saves;
  EXPECT_EQ(idx.Insert(h, entry, TS(2), 2, Bytes(datapage::MaxStoredRow, 1)).second,
            datapage::errRowTooLarge);
  EXPECT_EQ(mem.news, news);
  EXPECT_EQ(mem.saves, saves);
  EXPECT_EQ(idx.Insert(h, entry, Bytes{1, 2}, 3, RowBytes(3)).second, timeindex::errShortTimeKey);
}

TEST_F(TimeIndexTest, RowPreciseOperationsAmongEqualTimestamps) {
  for (uint64_t pk = 1; pk <= 700; pk++) Put(5, pk);  // several data pages, one timestamp
  auto [row, found] = idx.Search(h, entry, TS(5), 650);
  ASSERT_TRUE(found);
  EXPECT_EQ(PkOf(row), 650u);
  EXPECT_FALSE(idx.Delete(h, entry, TS(5), 650));
  EXPECT_FALSE(idx.Search(h, entry, TS(5), 650).second);
  EXPECT_EQ(idx.Delete(h, entry, TS(5), 650), ErrNotFound);
  // Every other row is still there and deletable by key.
  for (int i = 0; i < 699; i++) ASSERT_FALSE(idx.Delete(h, entry, TS(5), AnyPK)) << i;
  EXPECT_EQ(idx.Delete(h, entry, TS(5), AnyPK), ErrNotFound);
  // Emptied data pages stay valid while entries name them.
  Put(5, 1000);
  EXPECT_TRUE(idx.Search(h, entry, TS(5), AnyPK).second);
}

// Damage is reported by every operation: a lookup by timestamp or by id, an update, a
// delete and an insert. An entry naming page 0 is damage too, not an absent page (a lookup
// that skipped it said "not found", an insert opened a new page beside it).
TEST_F(TimeIndexTest, CorruptPagesGiveErrorsNotCrashes) {
  for (uint64_t t = 1; t <= 700; t++) Put(t, t);
  ChainPage c = Chain(entry);
  uint32_t dataID = util::LoadBE32(c.Entry(0), 8);
  page::PageBuf goodChain = mem.Page(entry), goodData = mem.Page(dataID);
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"count past page", [&] { util::StoreLE32(mem.Page(entry), 24, 5000); }},
      {"entry length zero", [&] { util::StoreLE16(mem.Page(entry), 22, 0); }},
      {"chain loops",
       [&] {
         util::StoreLE32(mem.Page(entry), 12, entry);
         util::StoreLE32(mem.Page(entry), 24, 1);
       }},
      {"data page kind", [&] { mem.Page(dataID)[0] = 5; }},
      {"data slots past end", [&] { util::StoreLE32(mem.Page(dataID), 40, 0x7FFFFFF0); }},
      {"entry names page 0", [&] { util::StoreBE32(mem.Page(entry), 32 + 8, 0); }},
  };
  for (const auto& cs : cases) {
    mem.Page(entry) = goodChain;
    mem.Page(dataID) = goodData;
    cs.damage();
    uint32_t e = entry;
    EXPECT_FALSE(idx.Search(h, e, TS(3), AnyPK).second) << cs.name;
    EXPECT_TRUE(idx.Find(h, e, TS(3), AnyPK).second.IsCorrupt()) << cs.name;
    EXPECT_TRUE(idx.FindAt(h, e, TS(3), 3).second.IsCorrupt()) << cs.name;
    EXPECT_TRUE(idx.Update(h, e, TS(3), RowBytes(3), 3).IsCorrupt()) << cs.name;
    Error derr = idx.Delete(h, e, TS(3), AnyPK);
    EXPECT_TRUE(derr.IsCorrupt()) << cs.name << ": " << derr.Message();
    EXPECT_TRUE(idx.Insert(h, e, TS(3), 9, RowBytes(3)).second.IsCorrupt()) << cs.name;
  }
}

// Random timestamps (in order, out of order, repeated), deletes and updates, against a
// multimap. Large keys make chain pages hold few entries, so chain splits happen too.
TEST(TimeIndexProperty, AgreesWithMultimap) {
  struct Case {
    size_t keyLen, payload;
    int ops;
  } cases[] = {{8, 300, 6000}, {1500, 0, 2500}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.keyLen);
    test::MemHandle mem;
    const HandleDb& h = mem.Handle();
    TimeIndexHandler idx;
    uint32_t entry = 0;
    std::multimap<uint64_t, uint64_t> oracle;  // timestamp -> pk
    std::mt19937_64 rng(cs.keyLen);
    uint64_t nextPk = 1, clock = 1000;
    auto check = [&](uint64_t t) {
      auto [row, found] = idx.Search(h, entry, TS(t, cs.keyLen), AnyPK);
      ASSERT_EQ(found, oracle.count(t) > 0) << t;
      if (found) {
        ASSERT_EQ(util::LoadBE64(row, 9), t);
        bool known = false;
        // A lookup by timestamp alone may return any of the rows sharing it, so the id only has to
        // be one of those in the model.
        for (auto [it, end] = oracle.equal_range(t); it != end; ++it) known |= it->second == PkOf(row);
        ASSERT_TRUE(known) << t;
      }
    };
    // Asks for each row by its exact id, which finds lost rows even among equal timestamps; rows
    // that should be gone are caught by check.
    auto checkAll = [&](TimeIndexHandler& ix) {
      for (auto [t, pk] : oracle) {
        auto [row, found] = ix.Search(h, entry, TS(t, cs.keyLen), pk);
        ASSERT_TRUE(found) << t << " " << pk;
        ASSERT_EQ(util::LoadBE64(row, 9), t);
      }
    };
    for (int op = 0; op < cs.ops; op++) {
      int kind = static_cast<int>(rng() % 10);
      uint64_t t;
      if (kind < 5) {  // insert: mostly in order, some late, some repeated
        int how = static_cast<int>(rng() % 4);
        // The clock starts at 1000 and never falls, so subtracting up to 499 here, or up to 799 in
        // the update branch, cannot wrap below zero.
        t = how == 0                      ? clock - rng() % 500
            : how == 1 && !oracle.empty() ? oracle.rbegin()->first
                                          : (clock += rng() % 3);
        auto [id, err] = idx.Insert(h, entry, TS(t, cs.keyLen), nextPk, RowBytes(t, cs.keyLen, cs.payload));
        ASSERT_FALSE(err) << err.Message();
        oracle.emplace(t, nextPk++);
      } else if (kind < 7 && !oracle.empty()) {  // delete by key
        auto it = std::next(oracle.begin(), static_cast<long>(rng() % oracle.size()));
        t = it->first;
        auto [row, found] = idx.Search(h, entry, TS(t, cs.keyLen), AnyPK);
        ASSERT_TRUE(found);
        ASSERT_FALSE(idx.Delete(h, entry, TS(t, cs.keyLen), AnyPK));
        // Delete removes some row of t; learn which by asking for each pk.
        for (auto [a, b] = oracle.equal_range(t); a != b; ++a) {
          if (!idx.Search(h, entry, TS(t, cs.keyLen), a->second).second) {
            // Erasing invalidates the iterator, so the loop has to stop at once.
            oracle.erase(a);
            break;
          }
        }
      } else if (kind < 8 && !oracle.empty()) {  // delete one row exactly
        auto it = std::next(oracle.begin(), static_cast<long>(rng() % oracle.size()));
        t = it->first;
        ASSERT_FALSE(idx.Delete(h, entry, TS(t, cs.keyLen), it->second));
        oracle.erase(it);
      } else if (!oracle.empty()) {  // update, sometimes moving the row to a new timestamp
        auto it = std::next(oracle.begin(), static_cast<long>(rng() % oracle.size()));
        // The id and timestamp are copied out because the iterator is dead after the erase below.
        uint64_t pk = it->second;
        t = it->first;
        uint64_t nt = rng() % 2 ? t : clock - rng() % 800;
        ASSERT_FALSE(idx.Update(h, entry, TS(t, cs.keyLen), RowBytes(nt, cs.keyLen, cs.payload), pk));
        oracle.erase(it);
        oracle.emplace(nt, pk);
        check(nt);
      } else {
        // Reached when a delete or update was drawn while the model is empty.
        t = clock;
      }
      check(t);
      // No inserted or updated timestamp exceeds the clock, so this lookup must always miss.
      check(clock + 1);
      if (op % 500 == 0) checkAll(idx);
      // A failed ASSERT inside a lambda returns only from that lambda, so the test has to stop
      // itself here.
      if (HasFatalFailure()) return;
    }
    checkAll(idx);
    TimeIndexHandler reopened;  // handlers keep no state: a fresh one sees the same index
    checkAll(reopened);
  }
}

// A key longer than 8 bytes whose first 8 bytes (the timestamp) are shared by rows that
// differ further on: a lookup, update and delete by the whole key act on the row that has
// it, never on another row of the same timestamp, on a page of rows of one length (searched
// by halving) and on one of mixed lengths (walked).
TEST(TimeIndexKeys, WholeLongKeyPicksItsRowAmongEqualTimestamps) {
  for (size_t otherPayload : {size_t{34}, size_t{60}}) {
    SCOPED_TRACE(otherPayload);
    test::MemHandle m;
    const HandleDb& h = m.Handle();
    TimeIndexHandler idx;
    uint32_t entry = 0;
    auto keyOf = [](uint8_t tail) {
      Bytes k = TS(500, 16);
      k[15] = tail;
      return k;
    };
    auto rowOf = [&](uint8_t tail, size_t payload, uint8_t fill) {
      Bytes r = RowBytes(500, 16, payload, fill);
      r[1 + 15] = tail;
      return r;
    };
    ASSERT_FALSE(idx.Insert(h, entry, keyOf(1), 1, rowOf(1, otherPayload, 1)).second);
    ASSERT_FALSE(idx.Insert(h, entry, keyOf(2), 2, rowOf(2, 34, 2)).second);
    auto [row, err] = idx.Find(h, entry, keyOf(2), AnyPK);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(PkOf(row), 2u);
    EXPECT_EQ(idx.Find(h, entry, keyOf(3), AnyPK).second, ErrNotFound);
    ASSERT_FALSE(idx.Update(h, entry, keyOf(2), rowOf(2, 34, 9), 2));
    EXPECT_EQ(idx.Find(h, entry, keyOf(1), 1).first.back(), 1);
    EXPECT_EQ(idx.Find(h, entry, keyOf(2), 2).first.back(), 9);
    ASSERT_FALSE(idx.Delete(h, entry, keyOf(2), AnyPK));
    EXPECT_EQ(PkOf(idx.Find(h, entry, keyOf(1), AnyPK).first), 1u);
    EXPECT_EQ(idx.Find(h, entry, keyOf(2), AnyPK).second, ErrNotFound);
  }
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// A row that outgrows its slot (a row of a wider schema version) is placed again under
// its whole key: a 16-byte key keeps its bytes after the timestamp in the entry of a page
// it opens, and the chain keeps one entry length, whether the row was the chain's only
// one (its entry page is emptied and takes the entry again) or the last of a full page.
TEST(TimeIndexKeys, RowOutgrowingItsSlotKeepsItsWholeKey) {
  const uint64_t perPage = (datapage::PageSize - datapage::HdrSize - 1) / (4 + 8 + 1 + 16 + 60);
  for (uint64_t others : {uint64_t{0}, perPage - 1}) {
    SCOPED_TRACE(others);
    test::MemHandle m;
    const HandleDb& h = m.Handle();
    TimeIndexHandler idx;
    uint32_t entry = 0;
    auto keyOf = [](uint64_t t) {
      Bytes k = TS(t, 16);
      k[15] = 0x5A;
      return k;
    };
    auto rowOf = [&](uint64_t t, size_t payload) {
      Bytes r = RowBytes(t, 16, payload);
      r[1 + 15] = 0x5A;
      return r;
    };
    for (uint64_t i = 1; i <= others; i++) ASSERT_FALSE(idx.Insert(h, entry, keyOf(i), i, rowOf(i, 60)).second);
    const uint64_t t = others + 1;
    ASSERT_FALSE(idx.Insert(h, entry, keyOf(t), t, rowOf(t, 60)).second);
    ASSERT_FALSE(idx.Update(h, entry, keyOf(t), rowOf(t, 200), t));
    auto [row, err] = idx.Find(h, entry, keyOf(t), t);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(row.size(), 8 + 1 + 16 + 200u);
    // The chain: one entry length throughout, the last entry the row's whole key.
    std::vector<Bytes> entries;
    ChainWalk walk(h, entry, 12);
    for (;;) {
      auto [p, werr] = walk.Next();
      ASSERT_FALSE(werr) << werr.Message();
      if (p.id == 0) break;
      EXPECT_EQ(p.entryLen, 20u) << "chain page " << p.id;
      for (uint32_t i = 0; i < p.count; i++) entries.emplace_back(p.EntryAt(i).begin(), p.EntryAt(i).end());
    }
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries.back().size(), 20u);
    EXPECT_TRUE(std::equal(entries.back().begin(), entries.back().begin() + 16, keyOf(t).begin()));
    TimeChainReport rep = CheckTimeChain(h, entry);
    EXPECT_FALSE(rep.err) << rep.err.Message();
    EXPECT_EQ(rep.rows, others + 1);
  }
}

}  // namespace
}  // namespace vorn::index
