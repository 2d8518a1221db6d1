// The time index at scale, on the in-memory page handle: rows in any order of arrival fill
// pages, a lookup visits a bounded number of pages however long the chain, emptied pages
// come back, and the chain stays well ordered (CheckTimeChain) through all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <random>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/data_page.h"
#include "index/time_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes TS(uint64_t t, size_t len = 8) {
  Bytes b(len, 0);
  util::StoreBE64(b, 0, t);
  return b;
}

// Row bytes: version 1, the key field (keyLen bytes, timestamp first), then payload bytes.
Bytes RowBytes(uint64_t t, size_t keyLen, size_t payload) {
  Bytes r(1 + keyLen + payload, 7);
  r[0] = 1;
  std::fill(r.begin() + 1, r.begin() + 1 + keyLen, 0);
  util::StoreBE64(r, 1, t);
  return r;
}

struct Index {
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  TimeIndexHandler idx;
  uint32_t entry = 0;
  size_t keyLen = 8, payload = 34;  // 51 bytes stored: 297 rows a data page

  void Put(uint64_t t, uint64_t pk) {
    auto [id, err] = idx.Insert(h, entry, TS(t, keyLen), pk, RowBytes(t, keyLen, payload));
    ASSERT_FALSE(err) << err.Message();
  }
  void Del(uint64_t t, uint64_t pk) {
    Error err = idx.Delete(h, entry, TS(t, keyLen), pk);
    ASSERT_FALSE(err) << t << " " << pk << ": " << err.Message();
  }
  TimeChainReport Check() {
    TimeChainReport r = CheckTimeChain(h, entry);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r;
  }
};

// The orders of arrival the pages must absorb, with the page count they may reach as a
// multiple of the pages the rows need.
TEST(TimeIndexSpace, RowsInAnyOrderFillPages) {
  const uint64_t n = 30000;
  const uint64_t perPage = (16384 - 40) / 55;
  const double need = static_cast<double>((n + perPage - 1) / perPage);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> asc(n);
  std::iota(asc.begin(), asc.end(), 1);
  std::vector<uint64_t> desc(asc.rbegin(), asc.rend());
  // In time order, but one row in ten held back and arriving up to 2,000 rows late.
  std::vector<uint64_t> late;
  {
    std::multimap<uint64_t, uint64_t> arrival;  // arrival position -> timestamp
    for (uint64_t t : asc) arrival.emplace(rng() % 10 == 0 ? t + 1 + rng() % 2000 : t, t);
    for (auto& [pos, t] : arrival) late.push_back(t);
  }
  std::vector<uint64_t> random = asc;
  std::shuffle(random.begin(), random.end(), rng);
  struct Case {
    const char* name;
    const std::vector<uint64_t>& order;
    double limit;
  } cases[] = {{"descending", desc, 1.2}, {"10% late", late, 1.2}, {"random", random, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index ix;
    for (uint64_t t : c.order) {
      ix.Put(t * 1000, t);
      if (::testing::Test::HasFatalFailure()) return;
    }
    TimeChainReport r = ix.Check();
    EXPECT_EQ(r.rows, n);
    EXPECT_LE(static_cast<double>(r.dataPages), c.limit * need) << r.dataPages << " pages for " << need;
    for (uint64_t t = 1; t <= n; t += 97) {
      auto [row, found] = ix.idx.Search(ix.h, ix.entry, TS(t * 1000), AnyPK);
      ASSERT_TRUE(found) << t;
      EXPECT_EQ(util::LoadBE64(row, 0), t);
    }
  }
}

// 999 rows in descending order into one gap between rows in time order used to open a
// page each.
TEST(TimeIndexSpace, DescendingRowsIntoAGapSharePages) {
  Index ix;
  for (uint64_t t = 1; t <= 1000; t++) ix.Put(t * 10, t);
  for (uint64_t t = 3000; t <= 4000; t++) ix.Put(t * 10, t);
  const uint64_t before = ix.Check().dataPages;
  for (uint64_t t = 2999; t > 2000; t--) ix.Put(t * 10, t);
  TimeChainReport r = ix.Check();
  EXPECT_EQ(r.rows, 1000u + 1001u + 999u);
  EXPECT_LE(r.dataPages, before + 4);
}

// Keys of 1,500 bytes make chain pages of 10 entries, so a few thousand rows make a long
// chain: a lookup still reads a few pages, not the chain up to its key.
TEST(TimeIndexSpace, LookupsVisitBoundedPagesOnALongChain) {
  Index ix;
  ix.keyLen = 1500;
  ix.payload = 0;
  const uint64_t n = 3000;
  for (uint64_t t = 1; t <= n; t++) ix.Put(t * 1000, t);
  TimeChainReport r = ix.Check();
  ASSERT_GE(r.chainPages, 25u);
  std::mt19937_64 rng(5);
  int maxReads = 0;
  for (int i = 0; i < 500; i++) {
    const uint64_t t = rng() % n + 1;
    const int before = ix.mem.reads;
    auto [row, found] = ix.idx.Search(ix.h, ix.entry, TS(t * 1000, ix.keyLen), AnyPK);
    ASSERT_TRUE(found) << t;
    ASSERT_EQ(util::LoadBE64(row, 0), t);
    maxReads = std::max(maxReads, ix.mem.reads - before);
  }
  EXPECT_LE(maxReads, 4);
  // Inserts and deletes find their place the same way.
  const int before = ix.mem.reads;
  ix.Put(n / 2 * 1000 + 1, n + 1);
  ix.Del(n / 3 * 1000, n / 3);
  EXPECT_LE(ix.mem.reads - before, 16);
  ix.Check();
}

// A handler remembers where each chain's pages are. What it remembers can go stale behind
// its back: a statement rolled back, or another store with an index at the same entry
// page. Pages are put back here as a rolled-back statement would leave them (the images
// from before it, the pages it allocated unused again); every row must still be found.
TEST(TimeIndexSpace, StaleDirectoryNeverMisleads) {
  Index ix;
  ix.keyLen = 1500;
  ix.payload = 0;
  std::map<uint64_t, uint64_t> model;  // ts -> pk
  uint64_t pk = 0;
  std::mt19937_64 rng(9);
  for (int i = 0; i < 800; i++) {
    const uint64_t t = (rng() % 100000) * 2;
    if (model.count(t)) continue;
    ix.Put(t, ++pk);
    model[t] = pk;
  }
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    // Snapshot, then a "statement" of inserts and deletes that splits chain pages and
    // releases pages, then its rollback.
    const uint32_t nextID = ix.mem.nextID;
    std::map<uint32_t, page::PageBuf> saved;
    for (uint32_t id = 2; id < nextID; id++)
      if (ix.mem.Has(id)) saved[id] = ix.mem.Page(id);
    std::vector<std::pair<uint64_t, uint64_t>> added;
    std::map<uint64_t, uint64_t> kept = model;
    for (int i = 0; i < 150; i++) {
      const uint64_t t = (rng() % 100000) * 2 + 1;
      if (model.count(t) || std::any_of(added.begin(), added.end(), [t](auto a) { return a.first == t; })) continue;
      ix.Put(t, 100000 + i);
      added.push_back({t, 100000 + i});
    }
    for (int i = 0; i < 100 && !kept.empty(); i++) {
      auto it = std::next(kept.begin(), static_cast<long>(rng() % kept.size()));
      ix.Del(it->first, it->second);
      kept.erase(it);
    }
    if (round % 2 == 0) {  // even rounds are rolled back, odd ones keep their work
      for (uint32_t id = 2; id < ix.mem.nextID; id++) {
        if (!ix.mem.Has(id)) continue;
        auto it = saved.find(id);
        ix.mem.Page(id) = it != saved.end() ? it->second : page::PageBuf{};
      }
      ix.mem.nextID = nextID;
    } else {
      model = kept;
      for (auto [t, p] : added) model[t] = p;
    }
    TimeChainReport r = ix.Check();
    ASSERT_EQ(r.rows, model.size());
    for (auto [t, p] : model) {
      auto [row, found] = ix.idx.Search(ix.h, ix.entry, TS(t, ix.keyLen), AnyPK);
      ASSERT_TRUE(found) << t;
      ASSERT_EQ(util::LoadBE64(row, 0), p);
    }
    // A few more inserts after the rollback land in the right places.
    for (int i = 0; i < 30; i++) {
      const uint64_t t = (rng() % 100000) * 2;
      if (model.count(t)) continue;
      ix.Put(t, ++pk);
      model[t] = pk;
    }
    ASSERT_EQ(ix.Check().rows, model.size());
  }
}

TEST(TimeIndexSpace, EmptiedPagesAreFreedWithTheirEntries) {
  Index ix;
  ix.keyLen = 1500;  // 10 rows a data page, 10 entries a chain page
  ix.payload = 0;
  for (uint64_t t = 1; t <= 300; t++) ix.Put(t, t);
  TimeChainReport full = ix.Check();
  ASSERT_EQ(full.dataPages, 30u);
  ASSERT_GE(full.chainPages, 3u);
  // The oldest rows go: their data pages and the chain pages they emptied are freed (the
  // entry page stays, without entries).
  const int freesBefore = ix.mem.frees;
  for (uint64_t t = 1; t <= 250; t++) ix.Del(t, t);
  TimeChainReport r = ix.Check();
  EXPECT_EQ(r.rows, 50u);
  EXPECT_EQ(r.emptyDataPages, 0u);
  EXPECT_EQ(r.dataPages, 5u);
  EXPECT_EQ(r.chainPages, full.chainPages - 1);
  EXPECT_EQ(static_cast<uint64_t>(ix.mem.frees - freesBefore),
            (full.dataPages - r.dataPages) + (full.chainPages - r.chainPages));
  // Everything goes, and the index starts again from its entry page.
  for (uint64_t t = 251; t <= 300; t++) ix.Del(t, t);
  EXPECT_EQ(ix.Check().dataPages, 0u);
  const uint32_t entry = ix.entry;
  ix.Put(5, 1000);
  EXPECT_EQ(ix.entry, entry);
  EXPECT_EQ(ix.Check().rows, 1u);
}

// A range delete releases the pages wholly inside the range with their entries, whole
// chain pages of them at once, and rewrites the pages at its ends; every range leaves the
// chain well ordered, the rows outside it in place, and the freed pages counted. The
// entries a range removes from one chain page go with one save of that page.
TEST(TimeIndexSpace, RangeDeletesReleaseRunsOfPages) {
  struct Case {
    const char* name;
    uint64_t from, to;
  } cases[] = {
      {"the oldest page", 0, 11},
      {"the oldest chain page and a part of the next", 0, 145},
      {"two whole chain pages in the middle", 101, 301},
      {"parts of pages at both ends", 55, 247},
      {"the newest rows", 250, 1000},
      {"everything", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index ix;
    ix.keyLen = 1500;  // 10 rows a data page, 10 entries a chain page
    ix.payload = 0;
    for (uint64_t t = 1; t <= 400; t++) ix.Put(t, t);
    TimeChainReport full = ix.Check();
    ASSERT_EQ(full.dataPages, 40u);
    ASSERT_GE(full.chainPages, 4u);
    const int freesBefore = ix.mem.frees, savesBefore = ix.mem.saves;
    auto [gone, err] = ix.idx.DeleteRange(ix.h, ix.entry, c.from, c.to, nullptr);
    ASSERT_FALSE(err) << err.Message();
    const uint64_t lo = std::max<uint64_t>(c.from, 1), hi = std::min<uint64_t>(c.to, 401);
    EXPECT_EQ(gone.rows, hi > lo ? hi - lo : 0);
    TimeChainReport r = ix.Check();
    EXPECT_EQ(r.rows, 400 - gone.rows);
    EXPECT_EQ(r.emptyDataPages, 0u);
    EXPECT_EQ(static_cast<uint64_t>(ix.mem.frees - freesBefore),
              (full.dataPages - r.dataPages) + (full.chainPages - r.chainPages));
    // At most the two pages at the range's ends are rewritten, one save each, plus one
    // save of each chain page that lost entries and of the page linking past an emptied one.
    EXPECT_LE(ix.mem.saves - savesBefore, 2 + 2 * static_cast<int>(full.chainPages));
    for (uint64_t t = 1; t <= 400; t++) {
      const bool kept = t < c.from || t >= c.to;
      auto [row, found] = ix.idx.Search(ix.h, ix.entry, TS(t, ix.keyLen), AnyPK);
      ASSERT_EQ(found, kept) << t;
    }
    // The index takes rows again where the range was.
    ix.Put(c.from + 1, 1000);
    EXPECT_EQ(ix.Check().rows, r.rows + 1);
  }
}

// Insert the newest, delete the oldest: the pages in use stay as many as the window needs.
TEST(TimeIndexSpace, SlidingWindowKeepsItsSize) {
  Index ix;
  const uint64_t window = 3000;
  std::deque<std::pair<uint64_t, uint64_t>> live;  // ts, id in arrival order
  uint64_t t = 0;
  uint32_t afterFirst = 0;
  std::mt19937_64 rng(2);
  for (uint64_t i = 1; i <= window * 11; i++) {
    // Mostly in order, a few rows late.
    t += 10;
    const uint64_t ts = rng() % 20 == 0 ? t - 1 - rng() % 500 : t;
    ix.Put(ts, i);
    live.push_back({ts, i});
    if (live.size() > window) {
      ix.Del(live.front().first, live.front().second);
      live.pop_front();
    }
    if (i == window * 2) afterFirst = ix.mem.nextID;
    if (::testing::Test::HasFatalFailure()) return;
  }
  TimeChainReport r = ix.Check();
  EXPECT_EQ(r.rows, window);
  EXPECT_EQ(r.emptyDataPages, 0u);
  EXPECT_LE(static_cast<double>(ix.mem.nextID), 1.2 * afterFirst);
}

}  // namespace
}  // namespace vorn::index
