// The bottom-up build of a secondary tree: the tree it writes holds exactly the sorted
// entries, is sound by the whole-tree checker at every size and fill, has room where the
// next inserts need it, and takes inserts and deletes as a tree made by inserts does.
#include "index/btree/bulk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/secondary.h"
#include "index/btree_handler.h"
#include "tests/index/btree/tree_fixture.h"

namespace vorn::btree {
namespace {

using Entry = std::pair<Bytes, uint64_t>;  // (key of L bytes, id)

// A key of L bytes ordered as v: v big-endian in the first min(L, 8) bytes' low end, the
// rest zeros.
Bytes KeyOf(uint64_t v, uint32_t len) {
  Bytes k(len, 0);
  const Bytes be = util::EncodeBE64(v);
  const uint32_t n = std::min<uint32_t>(len, 8);
  std::copy(be.end() - n, be.end(), k.begin());
  return k;
}

uint32_t CapLeaf(const TreeOptions& o, uint32_t el) { return (o.SplitThreshold() - btEntriesOff) / el; }

void ExpectSound(const HandleDb& h, uint32_t root) {
  TreeReport r = CheckSecondaryTree(h, root);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

uint32_t Build(const HandleDb& h, const TreeOptions& o, const std::vector<Entry>& entries) {
  SBTBuilder b;
  for (const auto& [k, id] : entries) EXPECT_FALSE(b.Add(k, id));
  auto [root, err] = b.Build(h, o);
  EXPECT_FALSE(err) << err.Message();
  return root;
}

// The leaves' entries in chain order, and their counts.
std::vector<Entry> LeafEntries(const HandleDb& h, uint32_t root, uint32_t el, std::vector<uint32_t>* counts) {
  std::vector<Entry> out;
  Error err = btWalkLeaves(h, root, el, [&](btNode& leaf) {
    if (counts) counts->push_back(leaf.count());
    for (uint32_t i = 0; i < leaf.count(); i++) {
      ByteView e = leaf.entry(i);
      out.push_back({Bytes(e.begin(), e.end() - 8), util::LoadBE64(e, el - 8)});
    }
    return true;
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Every size that changes the shape (empty, one entry, around one leaf, around one full
// inner node, several levels), for short, odd and long keys and both ends of the fill
// factor: the tree is sound, its leaves hold the sorted entries packed to the split
// threshold, and every entry is found.
TEST(BulkBuild, MatchesTheModelAtEverySize) {
  for (uint32_t len : {3u, 8u, 1000u}) {
    for (int fill : {50, 100}) {
      const TreeOptions o{fill};
      const uint32_t el = len + 8, leaf = CapLeaf(o, el), inner = leaf - 2;
      std::vector<uint64_t> sizes = {0, 1, leaf - 1, leaf, leaf + 1, 2 * leaf + leaf / 2 - 1, leaf * 3};
      if (len == 1000) {
        for (uint64_t n : {leaf * inner, leaf * inner + 1, leaf * inner * 3 + 7, leaf * inner * inner + 5}) sizes.push_back(n);
      }
      for (uint64_t n : sizes) {
        SCOPED_TRACE("L " + std::to_string(len) + " fill " + std::to_string(fill) + " n " + std::to_string(n));
        std::mt19937_64 rng(n * 7 + len + fill);
        std::vector<Entry> model;
        std::set<uint64_t> ids;
        for (uint64_t i = 0; i < n; i++) {
          uint64_t id;
          do id = rng() >> (rng() % 64); while (!ids.insert(id).second);
          model.push_back({KeyOf(rng() % (n / 3 + 1), len), id});
        }
        test::MemHandle mem;
        const auto& h = mem.Handle();
        const uint32_t root = Build(h, o, model);
        if (n == 0) {
          EXPECT_EQ(root, 0u);
          EXPECT_EQ(mem.saves, 0);
          continue;
        }
        // Every node saved once: as many saves as pages.
        EXPECT_EQ(mem.saves, mem.news);
        ExpectSound(h, root);
        TreeReport rep = CheckSecondaryTree(h, root);
        EXPECT_EQ(rep.entries, n);
        std::sort(model.begin(), model.end());
        std::vector<uint32_t> counts;
        ASSERT_EQ(LeafEntries(h, root, el, &counts), model);
        // Full leaves; only the last two may share their entries.
        EXPECT_EQ(counts.size(), (n + leaf - 1) / leaf);
        for (size_t i = 0; i + 2 < counts.size(); i++) ASSERT_EQ(counts[i], leaf) << i;
        if (counts.size() >= 2) {
          EXPECT_GE(counts.back(), leaf / 2 - 1);
        }
        for (const auto& [k, id] : model) ASSERT_FALSE(SBTFindEntry(root, k, id, h)) << id;
        EXPECT_EQ(SBTFind(root, KeyOf(n / 3 + 2, len), h).second, ErrNotFound);
      }
    }
  }
}

// Inner nodes are left one entry short, so the split of a leaf below one does not split
// it as well; the first leaf split of the built tree adds a leaf and no inner node.
TEST(BulkBuild, FirstSplitBelowAnInnerNodeFindsRoom) {
  const TreeOptions o{50};
  const uint32_t len = 1000, el = len + 8, leaf = CapLeaf(o, el), inner = leaf - 2;
  std::vector<Entry> model;
  for (uint64_t i = 0; i < uint64_t{leaf} * inner * inner; i++) model.push_back({KeyOf(i * 2, len), i + 1});
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = Build(h, o, model);
  const TreeReport before = CheckSecondaryTree(h, root);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before.depth, 3);
  for (uint64_t k : {uint64_t{1}, uint64_t{leaf} * inner * 2 + 1, uint64_t{leaf} * inner * inner * 2 - 1}) {
    auto [r, err] = SBTInsert(root, SBTEntry(KeyOf(k, len), 1u << 30), h, o);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(r, root);
  }
  const TreeReport after = CheckSecondaryTree(h, root);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.leaves, before.leaves + 3);
  EXPECT_EQ(after.innerNodes, before.innerNodes);
}

// A run of one key over many leaves: every entry is found and deleted by its id, in any
// order, and the tree stays sound as its leaves empty.
TEST(BulkBuild, LongRunsOfEqualKeys) {
  const TreeOptions o{50};
  const uint32_t leaf = CapLeaf(o, 16);
  std::vector<Entry> model;
  for (uint64_t i = 0; i < leaf * 7 + 3; i++) model.push_back({KeyOf(42, 8), i + 10});
  for (uint64_t i = 0; i < 5; i++) {
    model.push_back({KeyOf(41, 8), 1000000 + i});
    model.push_back({KeyOf(43, 8), 2000000 + i});
  }
  test::MemHandle mem;
  const auto& h = mem.Handle();
  const uint32_t root = Build(h, o, model);
  ExpectSound(h, root);
  std::mt19937 rng(3);
  std::shuffle(model.begin(), model.end(), rng);
  for (size_t i = 0; i < model.size(); i++) {
    const auto& [k, id] = model[i];
    ASSERT_FALSE(SBTFindEntry(root, k, id, h)) << id;
    auto [r, err] = SBTDeleteWithPKID(root, k, id, h);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(r, root);
    ASSERT_EQ(SBTFindEntry(root, k, id, h), ErrNotFound);
    if (i % 500 == 0) ExpectSound(h, root);
  }
  EXPECT_EQ(CheckSecondaryTree(h, root).entries, 0u);
}

// After the build, random inserts and deletes agree with a multimap, before and after a
// reopen.
TEST(BulkBuild, InsertsAndDeletesAfterTheBuildAndAReopen) {
  const TreeOptions o{70};
  std::mt19937_64 rng(8);
  std::multimap<uint64_t, uint64_t> model;
  std::vector<Entry> entries;
  uint64_t nextID = 1;
  for (int i = 0; i < 6000; i++) {
    const uint64_t k = rng() % 700, id = nextID++;
    model.insert({k, id});
    entries.push_back({KeyOf(k, 8), id});
  }
  test::MemHandle mem;
  uint32_t root = Build(mem.Handle(), o, entries);
  auto churn = [&](const HandleDb& h, int ops) {
    for (int op = 0; op < ops; op++) {
      if (rng() % 3 == 0 && !model.empty()) {
        auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
        auto [r, err] = SBTDeleteWithPKID(root, KeyOf(it->first, 8), it->second, h);
        ASSERT_FALSE(err) << err.Message();
        root = r;
        model.erase(it);
      } else {
        const uint64_t k = rng() % 800, id = nextID++;
        auto [r, err] = SBTInsert(root, SBTEntry(KeyOf(k, 8), id), h, o);
        ASSERT_FALSE(err) << err.Message();
        root = r;
        model.insert({k, id});
      }
    }
    ExpectSound(h, root);
    EXPECT_EQ(CheckSecondaryTree(h, root).entries, model.size());
    for (const auto& [k, id] : model) ASSERT_FALSE(SBTFindEntry(root, KeyOf(k, 8), id, h)) << k << " " << id;
  };
  churn(mem.Handle(), 8000);
  test::MemHandle again;
  testing::CopyPages(mem, again);
  churn(again.Handle(), 8000);
}

// A key longer than the first one's is refused, as an insert refuses it; a shorter one is
// padded. A failed save is the build's error and gives the index no entry page.
TEST(BulkBuild, KeyLengthsAndFailedSaves) {
  SBTBuilder b;
  EXPECT_EQ(b.Add(Bytes(), 1), ErrKeyLength);
  ASSERT_FALSE(b.Add(KeyOf(5, 4), 1));
  EXPECT_EQ(b.Add(KeyOf(5, 5), 2), ErrKeyLength);
  ASSERT_FALSE(b.Add(Bytes{0, 0}, 3));
  EXPECT_EQ(b.Size(), 2u);
  test::MemHandle mem;
  auto [root, err] = b.Build(mem.Handle(), TreeOptions{});
  ASSERT_FALSE(err);
  EXPECT_FALSE(SBTFindEntry(root, KeyOf(0, 4), 3, mem.Handle()));
  EXPECT_FALSE(SBTFindEntry(root, KeyOf(5, 4), 1, mem.Handle()));

  const index::BTreeHandler handler{TreeOptions{50}};
  std::unique_ptr<index::IndexBuilder> ib = handler.Builder();
  ASSERT_NE(ib, nullptr);
  for (uint64_t i = 0; i < 5000; i++) ASSERT_FALSE(ib->Add(KeyOf(i, 8), i + 1, ByteView()));
  test::MemHandle fm;
  fm.failWrites = true;
  uint32_t entry = 0;
  EXPECT_EQ(ib->Finish(fm.Handle(), entry).Errno(), EIO);
  EXPECT_EQ(entry, 0u);
}

}  // namespace
}  // namespace vorn::btree
