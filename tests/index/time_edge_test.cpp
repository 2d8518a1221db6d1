// First and last rows of a time index (TimeIndexHandler::VisitEdge): the pages they read,
// and the row they give against a model, with late rows, runs of equal timestamps that
// cross page boundaries, deletes at both edges, a directory made stale by another handler
// and a fresh handler over the same pages (as after reopening).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/byte_order.h"
#include "index/time_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

// Long keys make short chain pages: 1,500-byte keys give 10 entries a chain page, and
// rows of about 1,540 bytes give 10 rows a data page.
constexpr size_t kKeyLen = 1500;

Bytes Key(uint64_t t) {
  Bytes b(kKeyLen, 0);
  util::StoreBE64(b, 0, t);
  return b;
}
Bytes Row(uint64_t t) {
  Bytes r(1 + kKeyLen + 30, 5);
  r[0] = 1;
  std::fill(r.begin() + 1, r.begin() + 1 + kKeyLen, 0);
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

  void Put(uint64_t t, const TimeIndexHandler* with = nullptr) {
    auto [e, err] = (with != nullptr ? *with : idx).Insert(h, entry, Key(t), nextID, Row(t));
    ASSERT_FALSE(err) << err.Message();
    model.insert({t, nextID++});
  }
  void Remove(KeyID k) {
    ASSERT_FALSE(idx.Delete(h, entry, Key(k.key), k.id)) << k.key << "/" << k.id;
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

}  // namespace
}  // namespace vorn::index
