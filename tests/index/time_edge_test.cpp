// First and last rows of a time index (TimeIndexHandler::VisitEdge): the pages they read,
// and the row they give against a model, with late rows, runs of equal timestamps that
// cross page boundaries, deletes at both edges, a directory made stale by another handler
// and a fresh handler over the same pages (as after reopening). Range reads started from
// the directory's page on the same long chains.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/byte_order.h"
#include "index/range_scan.h"
#include "index/time_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

// Long keys make short chain pages: 1,500-byte keys give 10 entries a chain page, and
// rows of about 1,540 bytes give 10 rows a data page.
constexpr size_t kKeyLen = 1500;

Bytes Key(uint64_t t, size_t keyLen = kKeyLen) {
  Bytes b(keyLen, 0);
  util::StoreBE64(b, 0, t);
  return b;
}
Bytes Row(uint64_t t, size_t keyLen = kKeyLen) {
  Bytes r(1 + keyLen + 30, 5);
  r[0] = 1;
  std::fill(r.begin() + 1, r.begin() + 1 + keyLen, 0);
  util::StoreBE64(r, 1, t);
  return r;
}

class TimeEdgeTest : public ::testing::Test {
 protected:
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  TimeIndexHandler idx;
  uint32_t entry = 0;
  std::set<KeyID> model;  // (timestamp, id)
  uint64_t nextID = 1;
  size_t keyLen = kKeyLen;

  void Put(uint64_t t, const TimeIndexHandler* with = nullptr) {
    auto [e, err] = (with != nullptr ? *with : idx).Insert(h, entry, Key(t, keyLen), nextID, Row(t, keyLen));
    ASSERT_FALSE(err) << err.Message();
    model.insert({t, nextID++});
  }
  void Remove(KeyID k) {
    ASSERT_FALSE(idx.Delete(h, entry, Key(k.key, keyLen), k.id)) << k.key << "/" << k.id;
    model.erase(k);
  }
  // The edge row through handler `with`, and the pages it read.
  std::pair<std::optional<KeyID>, int> Edge(const TimeIndexHandler& with, bool last) {
    std::optional<KeyID> got;
    const int before = mem.reads;
    RangeResult r = with.VisitEdge(h, entry, last, kKeyLen, [&](KeyID k, ByteView stored) {
      EXPECT_EQ(util::LoadBE64(stored, 0), k.id);
      EXPECT_EQ(util::LoadBE64(stored, 9), k.key);
      got = k;
      return Error();
    });
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.done);
    return {got, mem.reads - before};
  }
  void ExpectEdges(const TimeIndexHandler& with, const char* when) {
    SCOPED_TRACE(when);
    auto [first, fr] = Edge(with, false);
    auto [last, lr] = Edge(with, true);
    if (model.empty()) {
      EXPECT_FALSE(first.has_value());
      EXPECT_FALSE(last.has_value());
      return;
    }
    ASSERT_TRUE(first && last);
    EXPECT_EQ(*first, *model.begin());
    EXPECT_EQ(*last, *model.rbegin());
  }
};

// A chain of 30 pages: the first and last rows read one chain page and one data page each
// (the whole-chain walk read all 30 chain pages for the last row).
TEST_F(TimeEdgeTest, EdgesReadTwoPagesOnALongChain) {
  for (uint64_t i = 1; i <= 3000; i++) Put(i * 10);
  TimeChainReport rep = CheckTimeChain(h, entry);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_GE(rep.chainPages, 10u);
  for (bool last : {false, true}) {
    auto [row, reads] = Edge(idx, last);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, last ? *model.rbegin() : *model.begin());
    EXPECT_LE(reads, 2) << (last ? "last" : "first");
  }
  // A fresh handler (a reopened database) builds its directory once, then reads as few.
  TimeIndexHandler fresh;
  ExpectEdges(fresh, "fresh");
  EXPECT_LE(Edge(fresh, true).second, 2);
}

// Runs of one timestamp over several pages at both ends: the edge row is the one with the
// smallest (first) or largest (last) id of its timestamp, read from the pages the run covers.
TEST_F(TimeEdgeTest, EqualTimestampsAcrossPageBoundaries) {
  for (int i = 0; i < 35; i++) Put(100);
  for (uint64_t t = 200; t < 1500; t += 10) Put(t);
  for (int i = 0; i < 35; i++) Put(5000);
  ExpectEdges(idx, "runs at both ends");
  // The run's newest rows go; the edge moves to older ids of the same timestamp.
  for (int i = 0; i < 12; i++) Remove(*model.rbegin());
  for (int i = 0; i < 12; i++) Remove(*model.begin());
  ExpectEdges(idx, "after deletes at the edges");
  auto [row, reads] = Edge(idx, true);
  EXPECT_LE(reads, 1 + 5) << "the run covers at most four data pages, plus the one before it";
}

// Random batches of rows in time order, late rows, repeated timestamps and deletes at both
// edges and in the middle, against the model; after each round also through a fresh
// handler, and down to an empty index.
TEST_F(TimeEdgeTest, AgreesWithModel) {
  std::mt19937_64 rng(11);
  ExpectEdges(idx, "empty");
  uint64_t now = 1000;
  for (int round = 0; round < 12; round++) {
    for (int i = 0; i < 150; i++) {
      const unsigned pick = rng() % 10;
      if (pick < 6) {
        now += rng() % 3;  // in time order, often equal
        Put(now);
      } else if (pick < 8) {
        Put(now - std::min<uint64_t>(now, rng() % 400));  // late
      } else if (pick == 8) {
        Put(now);  // the newest timestamp again
      } else if (!model.empty()) {
        Remove(rng() % 2 ? *model.begin() : *model.rbegin());
      }
    }
    ExpectEdges(idx, "after a round");
    TimeIndexHandler fresh;
    ExpectEdges(fresh, "fresh handler");
    ASSERT_FALSE(CheckTimeChain(h, entry).err);
  }
  while (!model.empty()) Remove(rng() % 2 ? *model.begin() : *model.rbegin());
  ExpectEdges(idx, "emptied");
  Put(7);
  ExpectEdges(idx, "one row again");
}

// A directory that another handler's inserts made stale (pages appended after its last
// page, which the link check sees) is rebuilt once and gives the right row.
TEST_F(TimeEdgeTest, StaleDirectoryIsRebuilt) {
  for (uint64_t i = 1; i <= 300; i++) Put(i * 10);
  ExpectEdges(idx, "built");
  TimeIndexHandler other;  // with a directory of its own
  for (uint64_t i = 301; i <= 900; i++) Put(i * 10, &other);
  ExpectEdges(idx, "after another handler's inserts");
  ExpectEdges(idx, "rebuilt");
  EXPECT_LE(Edge(idx, true).second, 2);
}

// Range reads over a chain of many pages, started where the directory says (and from the
// entry page, as before): the rows of random ranges, open at either end, in both
// directions, against the model, with late rows, runs of one timestamp over page
// boundaries and deletes; through a handler whose directory another handler's inserts
// made stale, and a fresh one. A range near the end reads a chain page or two, not all.
// Keys of 200 bytes give chain pages of about 75 entries, more than a descending read
// takes at a time.
class TimeRangeTest : public TimeEdgeTest {
 protected:
  TimeRangeTest() { keyLen = 200; }
};

TEST_F(TimeRangeTest, RangesStartedFromTheDirectoryAgreeWithModel) {
  std::mt19937_64 rng(23);
  uint64_t now = 1000;
  for (int i = 0; i < 20000; i++) {
    const unsigned pick = rng() % 10;
    if (pick < 7) {
      now += rng() % 3;
      Put(now);
    } else if (pick < 9) {
      Put(now - std::min<uint64_t>(now, rng() % 300));
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      Remove(*it);
    }
  }
  ASSERT_GE(CheckTimeChain(h, entry).chainPages, 4u);
  TimeIndexHandler stale;
  (void)stale.StartPage(h, entry, now);  // builds its directory now
  for (int i = 0; i < 3000; i++) Put(now += 1);
  // The rows of [lo, hi) (all of them, or with a target, at least the newest `target`).
  auto read = [&](const TimeIndexHandler& with, std::optional<uint64_t> lo, std::optional<uint64_t> hi, bool desc,
                  bool fromDirectory, uint64_t target = 0) {
    RangeBounds b;
    if (lo) b.lo = {*lo, 0};
    if (hi) b.hi = KeyID{*hi, 0};
    b.descending = desc;
    b.target = target;
    b.mayCut = target != 0;
    std::vector<KeyID> got;
    StartFor start;
    if (fromDirectory) start = [&](uint64_t t) { return with.StartPage(h, entry, t); };
    RangeResult r = VisitTimeRange(h, entry, b, [&](KeyID k, ByteView) {
      got.push_back(k);
      return Error();
    }, start);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.done || target != 0);
    if (r.cut) std::erase_if(got, [&](const KeyID& k) { return desc ? k.key <= *r.cut : k.key >= *r.cut; });
    std::sort(got.begin(), got.end());
    return got;
  };
  TimeIndexHandler fresh;
  for (int q = 0; q < 150; q++) {
    std::optional<uint64_t> lo, hi;
    if (rng() % 5 != 0) lo = 900 + rng() % (now - 850);
    if (rng() % 5 != 0) hi = (lo ? *lo : 900) + rng() % (rng() % 4 == 0 ? 20000 : 400);
    const bool desc = rng() % 2 == 1;
    std::vector<KeyID> want;
    for (const KeyID& k : model) {
      if ((!lo || k.key >= *lo) && (!hi || k.key < *hi)) want.push_back(k);
    }
    const std::string what = "[" + (lo ? std::to_string(*lo) : "open") + ", " + (hi ? std::to_string(*hi) : "open") +
                             ")" + (desc ? " desc" : "");
    EXPECT_EQ(read(idx, lo, hi, desc, false), want) << what << " from the entry page";
    EXPECT_EQ(read(idx, lo, hi, desc, true), want) << what;
    EXPECT_EQ(read(stale, lo, hi, desc, true), want) << what << " stale directory";
    EXPECT_EQ(read(fresh, lo, hi, desc, true), want) << what << " fresh handler";
    // A batch (a target, rows past the cut dropped): the range's first rows (its last
    // when descending), none missing.
    const uint64_t target = 1 + rng() % 40;
    for (const TimeIndexHandler* with : {&idx, &stale}) {
      std::vector<KeyID> got = read(*with, lo, hi, desc, true, target);
      ASSERT_LE(got.size(), want.size()) << what;
      EXPECT_TRUE(desc ? std::equal(got.begin(), got.end(), want.end() - static_cast<long>(got.size()))
                       : std::equal(got.begin(), got.end(), want.begin()))
          << what << " target " << target;
    }
  }
  int before = mem.reads;
  EXPECT_FALSE(read(idx, now - 20, now, false, true).empty());
  EXPECT_LE(mem.reads - before, 2 + 4) << "a chain page or two and the data pages of 20 timestamps";
  // The newest rows, descending with no bounds, and the oldest, ascending: the read takes
  // the chain from its top (its start) and stops there, and what it keeps (past the cut)
  // is the model's newest (oldest) rows.
  for (const TimeIndexHandler* with : {&idx, &stale, &fresh}) {
    before = mem.reads;
    std::vector<KeyID> got = read(*with, std::nullopt, std::nullopt, true, true, 15);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::equal(got.rbegin(), got.rend(), model.rbegin()));
    if (with != &stale) {
      EXPECT_LE(mem.reads - before, 3 + 4) << "the newest rows";
    }
    before = mem.reads;
    got = read(*with, std::nullopt, std::nullopt, false, true, 15);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin()));
    EXPECT_LE(mem.reads - before, 1 + 4) << "the oldest rows";
  }
}

}  // namespace
}  // namespace vorn::index
