/*
 * Exercises the primary B+ tree, which maps 8-byte keys to 32-bit values, through insert, search
 * and delete calls on an in-memory page store. Trees are either grown by inserts or built by hand
 * from chosen leaves, then judged by walking the leaf chain, reading raw page bytes and running
 * the structural checker. An insert may return a new root, so its result must be carried into the
 * next call. Deletes are expected to hand back the root they were given. The last test replays
 * long mixed workloads against a std::map and again on a copy of the pages.
 */
#include "index/btree/primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/node.h"
#include "tests/index/btree/tree_fixture.h"

namespace vorn::btree {
namespace {

using testing::Key;
using testing::KeyValue;
using Leaves = std::vector<std::vector<uint64_t>>;

// The keys of every leaf along the chain, leftmost first.
Leaves LeafKeys(const HandleDb& h, uint32_t root) {
  Leaves out;
  Error err = btWalkLeaves(h, root, btPKEntryLen, [&](btNode& leaf) {
    // Opened before the entries are read, so an empty leaf shows up as an empty list instead of
    // vanishing from the result.
    out.emplace_back();
    for (uint32_t i = 0; i < leaf.count(); i++) out.back().push_back(KeyValue(btKey(leaf.entry(i))));
    return true;
  });
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // after a failed walk the caller gets the leaves seen so far.
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The ASSERT leaves only this helper, so a calling test carries on after a failure here. Each
// problem found becomes a failure of its own.
void ExpectSound(const HandleDb& h, uint32_t root) {
  TreeReport r = CheckPrimaryTree(h, root);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

// Inserts from..to inclusive, giving key k the value k + 1000000 so that tests can work out the
// stored value from the key.
uint32_t InsertAll(const HandleDb& h, uint32_t root, uint64_t from, uint64_t to, const TreeOptions& opts = {}) {
  for (uint64_t k = from; k <= to; k++) {
    auto r = BTreePKInsert(root, Key(k), static_cast<uint32_t>(k + 1000000), h, opts);
    EXPECT_FALSE(r.err);
    // A split of the root moves the tree under a new page; continuing with the old id would reach
    // only part of it.
    root = r.root;
  }
  return root;
}

// A root over the given leaves, built directly. Separators are the next leaf's first key;
// the last entry's key is left 0 (it is never read).
uint32_t BuildTwoLevel(const HandleDb& h, const Leaves& leaves) {
  // All leaves are created before any is linked, since each one needs the page ids of both
  // neighbours.
  std::vector<NodePtr> nodes;
  for (const auto& keys : leaves) {
    nodes.push_back(btNew(h, true, IndexTypePrimary, btPKEntryLen, 0));
    for (uint64_t k : keys) {
      Bytes e = Key(k);
      // Makes room for the 4-byte value behind the 8-byte key, giving the 12-byte entry.
      e.resize(12);
      util::StoreBE32(e, 8, static_cast<uint32_t>(k + 1000000));
      // Inserting at count() appends without sorting, so the caller must list each leaf's keys in
      // ascending order.
      btInsEntry(*nodes.back(), e, nodes.back()->count());
    }
  }
  NodePtr root = btNew(h, false, IndexTypePrimary, btPKEntryLen, 0);
  for (size_t i = 0; i < nodes.size(); i++) {
    if (i > 0) nodes[i]->info().SetPrePage(nodes[i - 1]->pageID());
    if (i + 1 < nodes.size()) nodes[i]->info().SetNextPage(nodes[i + 1]->pageID());
    EXPECT_FALSE(btSave(h, *nodes[i]));
    // For leaves {1,2,3}, {5}, {9} the root's entries are 5 to the first leaf, 9 to the second and
    // 0 to the third. Every leaf after the first must hold a key, because front() on an empty
    // vector is undefined.
    Bytes e = i + 1 < nodes.size() ? Key(leaves[i + 1].front()) : Key(0);
    e.resize(12);
    btSetPID(e, nodes[i]->pageID());
    btInsEntry(*root, e, static_cast<uint32_t>(i));
  }
  EXPECT_FALSE(btSave(h, *root));
  return root->pageID();
}

TEST(PrimaryTree, EmptyTreeAndFirstInsert) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  EXPECT_EQ(BTreePKSearch(0, Key(1), h), std::make_pair(0u, false));
  EXPECT_EQ(BTreePKDelete(0, Key(1), h, TreeOptions{}).err, ErrNotFound);
  // Root 0 means an empty tree, and both calls above must answer without reading a page.
  EXPECT_EQ(mem.reads, 0);

  auto r = BTreePKInsert(0, Key(7), 99, h, TreeOptions{});
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.root, 0u);
  EXPECT_EQ(BTreePKSearch(r.root, Key(7), h), std::make_pair(99u, true));
  // The node image: kind 5, index kind 2, 12-byte entries, big-endian page id.
  const auto& p = mem.Page(r.root);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(p[20], 2);
  EXPECT_EQ(util::LoadLE16(p, 22), 12);
  // The used size: a 32-byte header plus one 12-byte entry.
  EXPECT_EQ(util::LoadLE32(p, 16), 44u);
  EXPECT_EQ(util::LoadBE32(p, 32 + 8), 99u);
}

TEST(PrimaryTree, PresentKeyIsReportedAndNothingWritten) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = InsertAll(h, 0, 1, 2000);
  // Counters are taken after the build, so any later difference comes from the repeated insert
  // alone.
  int saves = mem.saves, news = mem.news;
  auto r = BTreePKInsert(root, Key(1500), 5, h, TreeOptions{});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.found);
  // The value stored first, 1001500, is reported, not the 5 offered now.
  EXPECT_EQ(r.existing, 1500u + 1000000);
  EXPECT_EQ(r.root, root);
  EXPECT_EQ(mem.saves, saves);
  EXPECT_EQ(mem.news, news);
}

TEST(PrimaryTree, KeysOfAnotherLengthAreNeverStoredOrFound) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = InsertAll(h, 0, 1, 3);
  Bytes k = Key(2);
  Bytes shorter(k.begin(), k.begin() + 4), longer = k;
  // Key 2 followed by four zero bytes: a search that cut it to 8 bytes would wrongly match key 2.
  longer.resize(12);
  EXPECT_FALSE(BTreePKSearch(root, shorter, h).second);
  EXPECT_FALSE(BTreePKSearch(root, longer, h).second);
  EXPECT_EQ(BTreePKInsert(root, shorter, 1, h, TreeOptions{}).err, ErrKeyLength);
}

TEST(PrimaryTree, SplitThresholdFollowsTheClampedFillFactor) {
  struct Case {
    int fill;
    // At 12 bytes an entry, 1362 entries and the header take 32 + 16344 = 16376 bytes. Fill 150
    // behaves like 100, and 10 like 50.
    uint64_t fitsInOneLeaf;  // the next key splits
  } cases[] = {{100, 1362}, {150, 1362}, {50, 680}, {10, 680}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    const TreeOptions opts{c.fill};
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t root = InsertAll(h, 0, 1, c.fitsInOneLeaf, opts);
    EXPECT_EQ(LeafKeys(h, root).size(), 1u);
    uint32_t split = InsertAll(h, root, c.fitsInOneLeaf + 1, c.fitsInOneLeaf + 1, opts);
    EXPECT_NE(split, root);
    Leaves leaves = LeafKeys(h, split);
    ASSERT_EQ(leaves.size(), 2u);
    uint64_t total = c.fitsInOneLeaf + 1;
    // The split halves by count and the right leaf gets the odd entry: 1363 gives 681 and 682, 681
    // gives 340 and 341.
    EXPECT_EQ(leaves[0].size(), total / 2);
    EXPECT_EQ(leaves[1].size(), total - total / 2);
    // The new root: two entries, both carrying the right leaf's first key; the old root
    // page stays in use as the left leaf.
    const auto& p = mem.Page(split);
    EXPECT_EQ(util::LoadLE32(p, 24), 2u);
    EXPECT_EQ(util::LoadBE64(p, 32), leaves[1][0]);
    EXPECT_EQ(util::LoadBE64(p, 44), leaves[1][0]);
    // Child id of the first entry, which starts at 32 and keeps its page id after the 8 key bytes.
    EXPECT_EQ(util::LoadBE32(p, 40), root);
    ExpectSound(h, split);
  }
}

TEST(PrimaryTree, SplitOfAMiddleLeafKeepsTheChain) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  // Even keys fill three leaves; odd keys then go into the middle one until it splits.
  uint32_t root = 0;
  for (uint64_t k = 2; k <= 2 * 2500; k += 2) root = BTreePKInsert(root, Key(k), 1, h, TreeOptions{}).root;
  Leaves before = LeafKeys(h, root);
  ASSERT_EQ(before.size(), 3u);
  // Only even keys are stored, so stepping by 2 from an odd key never meets a duplicate.
  uint64_t k = before[1].front() + 1;
  // Walks the chain again before each insert, so the loop ends at the first one that changes the
  // number of leaves.
  while (LeafKeys(h, root).size() == 3) {
    root = BTreePKInsert(root, Key(k), 1, h, TreeOptions{}).root;
    k += 2;
  }
  ExpectSound(h, root);
}

// Each case leaves at least two leaves, so the root keeps its page. One delete does at most one
// merge: {1,2,3} and {9} stay apart after 5 goes. A delete that finds nothing merges nothing, as
// {1}, {5} shows.
TEST(PrimaryTree, DeleteRepairsTheLeafLevel) {
  struct Case {
    const char* name;
    Leaves before;
    uint64_t del;
    Leaves after;
  } cases[] = {
      {"emptied leaf goes, a fuller left neighbour beside it", {{1, 2, 3}, {5}, {9}}, 5, {{1, 2, 3}, {9}}},
      {"emptied leaf goes, a fuller right neighbour beside it", {{1}, {5}, {9, 10}}, 5, {{1}, {9, 10}}},
      {"empty leaf merged into the left", {{1}, {5}, {9}}, 5, {{1}, {9}}},
      {"first child absorbs its right neighbour", {{1}, {5}, {9}}, 1, {{5}, {9}}},
      {"eager merge with the left", {{1, 2}, {5, 6}, {9}}, 6, {{1, 2, 5}, {9}}},
      {"eager merge with the right", {{1, 2}, {5, 6}, {9}}, 1, {{2, 5, 6}, {9}}},
      {"absent key", {{1}, {5}}, 4, {{1}, {5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t root = BuildTwoLevel(h, c.before);
    auto r = BTreePKDelete(root, Key(c.del), h, TreeOptions{});
    EXPECT_EQ(r.root, root);
    bool present = false;
    for (const auto& l : c.before) present |= std::count(l.begin(), l.end(), c.del) > 0;
    if (present) {
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.dpID, c.del + 1000000);
    } else {
      EXPECT_EQ(r.err, ErrNotFound);
    }
    EXPECT_EQ(LeafKeys(h, root), c.after);
    for (const auto& l : c.after) {
      // Looks up every survivor from the root, which also tests the separators the merge changed;
      // the chain walk above does not depend on them in the same way.
      for (uint64_t k : l) EXPECT_EQ(BTreePKSearch(root, Key(k), h), std::make_pair(uint32_t(k + 1000000), true));
    }
    EXPECT_FALSE(BTreePKSearch(root, Key(c.del), h).second);
    ExpectSound(h, root);
  }
}

TEST(PrimaryTree, MergeWithTheRightWhenTheLeftIsFull) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  std::vector<uint64_t> full;
  for (uint64_t k = 1; k <= 1362; k++) full.push_back(k);
  // Deleting 5001 leaves one entry. With the left leaf that would make 1363, one too many, so the
  // leaf has to join {9000} instead.
  uint32_t root = BuildTwoLevel(h, {full, {5000, 5001}, {9000}});
  ASSERT_FALSE(BTreePKDelete(root, Key(5001), h, TreeOptions{}).err);
  EXPECT_EQ(LeafKeys(h, root), (Leaves{full, {5000, 9000}}));
  ExpectSound(h, root);
}

TEST(PrimaryTree, SplitHalvesMergeAgainAfterOneDelete) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  // Splits into 681 and 682 entries; one delete brings the total to 1362, which just fits in a
  // single leaf.
  uint32_t root = InsertAll(h, 0, 1, 1363);
  ASSERT_FALSE(BTreePKDelete(root, Key(700), h, TreeOptions{}).err);
  Leaves leaves = LeafKeys(h, root);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].size(), 1362u);
  // The root, left with one child, took the merged leaf's place.
  EXPECT_EQ(util::LoadLE32(mem.Page(root), 24), 1362u);
  // Byte 28 is the leaf mark: the page that was an inner root is now the leaf, under the same id.
  EXPECT_EQ(mem.Page(root)[28], 1);
  ExpectSound(h, root);
  // Emptying the root leaf keeps it, and it fills again.
  test::MemHandle one;
  uint32_t r1 = InsertAll(one.Handle(), 0, 5, 5);
  ASSERT_FALSE(BTreePKDelete(r1, Key(5), one.Handle(), TreeOptions{}).err);
  EXPECT_EQ(BTreePKInsert(r1, Key(6), 3, one.Handle(), TreeOptions{}).root, r1);
  EXPECT_EQ(BTreePKSearch(r1, Key(6), one.Handle()), std::make_pair(3u, true));
}

// Damaged nodes end in a clear error (insert, delete) or in absence (search), never in an
// out-of-bounds read or an endless descent.
TEST(PrimaryTree, DamagedNodesAreRefused) {
  struct Case {
    const char* name;
    void (*damage)(test::MemHandle&, uint32_t root, uint32_t leaf);
  } cases[] = {
      {"count past the page", [](test::MemHandle& m, uint32_t, uint32_t leaf) {
         util::StoreLE32(m.Page(leaf), 24, 5000);
       }},
      {"entry length 0", [](test::MemHandle& m, uint32_t, uint32_t leaf) { util::StoreLE16(m.Page(leaf), 22, 0); }},
      {"child link 0", [](test::MemHandle& m, uint32_t root, uint32_t) {
         // Both child links are changed, at offsets 40 and 52, so that any key routes into the
         // damage.
         for (uint32_t i = 0; i < 2; i++) util::StoreBE32(m.Page(root), 32 + 12 * i + 8, 0);
       }},
      {"child past the file", [](test::MemHandle& m, uint32_t root, uint32_t) {
         for (uint32_t i = 0; i < 2; i++) util::StoreBE32(m.Page(root), 32 + 12 * i + 8, 900000);
       }},
      {"child loops to the root", [](test::MemHandle& m, uint32_t root, uint32_t) {
         for (uint32_t i = 0; i < 2; i++) util::StoreBE32(m.Page(root), 32 + 12 * i + 8, root);
       }},
      {"not a node", [](test::MemHandle& m, uint32_t, uint32_t leaf) { m.Page(leaf)[0] = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t root = InsertAll(h, 0, 1, 1363);
    // The left leaf, where keys 0 and 1 used below belong.
    uint32_t leaf = util::LoadBE32(mem.Page(root), 32 + 8);
    c.damage(mem, root, leaf);
    // One key from each leaf. With only the left leaf damaged, 1363 may still be found, so the
    // checks forbid just a hit combined with an error.
    for (uint64_t k : {1, 1363}) {
      auto s = BTreePKLookup(root, Key(k), h);
      EXPECT_FALSE(s.found && s.err);
      EXPECT_FALSE(BTreePKSearch(root, Key(k), h).second && s.err);
    }
    auto ins = BTreePKInsert(root, Key(0), 1, h, TreeOptions{});
    auto del = BTreePKDelete(root, Key(1), h, TreeOptions{});
    // It is enough that one of the two calls reports an error.
    EXPECT_TRUE(ins.err || del.err);
    TreeReport rep = CheckPrimaryTree(h, root);
    EXPECT_FALSE(rep.ok());
  }
  // A leaf chain that loops ends the scan with an error.
  test::MemHandle mem;
  uint32_t root = InsertAll(mem.Handle(), 0, 1, 1363);
  uint32_t right = util::LoadBE32(mem.Page(root), 44 + 8);
  // Points the right leaf's next link back at the left leaf. Sibling links are little-endian while
  // child ids in entries are big-endian.
  util::StoreLE32(mem.Page(right), 12, util::LoadBE32(mem.Page(root), 32 + 8));
  // The callback never asks to stop, so only the walk's own loop detection can end it.
  Error err = btWalkLeaves(mem.Handle(), root, btPKEntryLen, [](btNode&) { return true; });
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_FALSE(CheckPrimaryTree(mem.Handle(), root).ok());
}

// Random interleavings of inserts and deletes agree with a std::map after every step and
// after reopening, and the tree stays sound throughout.
TEST(PrimaryTree, AgreesWithAMap) {
  // Fill 50 splits a leaf at 681 entries instead of 1363, so the tree grows deep with fewer keys.
  const TreeOptions opts{50};
  enum Order { kAscending, kDescending, kRandom };
  struct Case {
    Order order;
    int ops;
    int deletePercent;
    size_t window;  // deletes pick among the last `window` live keys (0: among all)
    int minDepth;
  } cases[] = {
      // Deletes near the growing edge merge and refill the newest leaves while the older
      // ones stay half full, so the tree reaches three levels.
      {kAscending, 500000, 5, 3000, 3},
      {kDescending, 500000, 5, 3000, 3},
      {kRandom, 60000, 35, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    // A fixed seed for each order makes a failing run repeatable.
    std::mt19937_64 rng(1234 + c.order);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    std::map<uint64_t, uint32_t> oracle;
    std::vector<uint64_t> live;
    uint32_t root = 0;
    const int ops = testing::Scaled(c.ops);
    // Descending keys start at 2^40, far enough up that the countdown cannot reach 0.
    uint64_t next = c.order == kDescending ? uint64_t{1} << 40 : 1;
    for (int op = 0; op < ops; op++) {
      if (!live.empty() && static_cast<int>(rng() % 100) < c.deletePercent) {
        // With 10000 live keys and a window of 3000, from is 7000 and the pick falls in
        // 7000..9999.
        size_t from = c.window && live.size() > c.window ? live.size() - c.window : 0;
        size_t i = from + rng() % (live.size() - from);
        uint64_t k = live[i];
        // Removes in constant time by moving the last key into the gap, so live is only roughly in
        // insertion order.
        live[i] = live.back();
        live.pop_back();
        auto r = BTreePKDelete(root, Key(k), h, opts);
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_EQ(r.dpID, oracle[k]);
        ASSERT_EQ(r.root, root);
        oracle.erase(k);
        ASSERT_FALSE(BTreePKSearch(root, Key(k), h).second);
      } else {
        uint64_t k = c.order == kAscending ? next++ : c.order == kDescending ? next-- : rng() >> 1;
        uint32_t dp = static_cast<uint32_t>(rng());
        auto r = BTreePKInsert(root, Key(k), dp, h, opts);
        ASSERT_FALSE(r.err) << r.err.Message();
        // Must be read before the map changes. For a key already present the tree keeps its old
        // value, so the map is left alone too.
        bool had = oracle.count(k) != 0;
        ASSERT_EQ(r.found, had);
        root = r.root;
        if (!had) {
          oracle[k] = dp;
          live.push_back(k);
        }
        ASSERT_EQ(BTreePKSearch(root, Key(k), h), std::make_pair(oracle[k], true));
      }
      // The full check runs only every 20000 steps, first at op 19999; shorter runs rely on the
      // check after the loop.
      if (op % 20000 == 19999) {
        ExpectSound(h, root);
        // A sample of the live keys.
        for (int s = 0; s < 50 && !live.empty(); s++) {
          uint64_t k = live[rng() % live.size()];
          ASSERT_EQ(BTreePKSearch(root, Key(k), h), std::make_pair(oracle[k], true));
        }
      }
    }
    TreeReport rep = CheckPrimaryTree(h, root);
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(rep.entries, oracle.size());
    // The depth is only expected of a full-length run, as Scaled may change the number of
    // operations.
    if (ops == c.ops) {
      EXPECT_GE(rep.depth, c.minDepth) << rep.leaves << " leaves, " << rep.entries << " entries";
    }
    // Reopen: a fresh copy of the file, read from the root alone.
    test::MemHandle again;
    testing::CopyPages(mem, again);
    std::vector<uint64_t> chain;
    for (const auto& l : LeafKeys(again.Handle(), root)) chain.insert(chain.end(), l.begin(), l.end());
    std::vector<uint64_t> want;
    for (const auto& [k, v] : oracle) want.push_back(k);
    // std::map iterates in ascending order, so equality proves the chain is sorted, with no key
    // missing or repeated.
    EXPECT_EQ(chain, want);
    for (const auto& [k, v] : oracle) {
      ASSERT_EQ(BTreePKSearch(root, Key(k), again.Handle()), std::make_pair(v, true));
    }
  }
}

}  // namespace
}  // namespace vorn::btree
