#include "index/btree/secondary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "index/btree/check.h"
#include "tests/index/btree/tree_fixture.h"

namespace vorn::btree {
namespace {

using testing::Key;

Bytes Entry(uint64_t key, uint64_t pk) {
  Bytes e = Key(key);
  e.resize(16);
  util::StoreBE64(e, 8, pk);
  return e;
}

uint32_t Put(const HandleDb& h, uint32_t root, uint64_t key, uint64_t pk, const TreeOptions& opts = {}) {
  auto [r, err] = SBTInsert(root, Entry(key, pk), h, opts);
  EXPECT_FALSE(err) << err.Message();
  return r;
}

// (key, pkID) of every leaf entry along the chain, per leaf.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> Leaves(const HandleDb& h, uint32_t root) {
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> out;
  Error err = btWalkLeaves(h, root, 16, [&](btNode& leaf) {
    out.emplace_back();
    for (uint32_t i = 0; i < leaf.count(); i++) {
      out.back().push_back({util::LoadBE64(leaf.entry(i), 0), util::LoadBE64(leaf.entry(i), 8)});
    }
    return true;
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

void ExpectSound(const HandleDb& h, uint32_t root) {
  TreeReport r = CheckSecondaryTree(h, root);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

TEST(SecondaryTree, EmptyTreeAndEntryLength) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  EXPECT_EQ(SBTSearch(0, Key(1), h), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(SBTDeleteWithPKID(0, Key(1), 1, h).second, ErrNotFound);
  EXPECT_EQ(mem.reads, 0);
  uint32_t root = Put(h, 0, 5, 42);
  EXPECT_EQ(util::LoadLE16(mem.Page(root), 22), 16);
  EXPECT_EQ(mem.Page(root)[20], IndexTypeBTree);
  EXPECT_EQ(SBTSearch(root, Key(5), h), std::make_pair(uint64_t{42}, true));
}

TEST(SecondaryTree, RepeatedKeysKeepOrderAndDeleteByID) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = 0;
  for (uint64_t pk : {7, 8, 9}) root = Put(h, root, 3, pk);
  root = Put(h, root, 1, 1);
  root = Put(h, root, 4, 1);
  EXPECT_EQ(Leaves(h, root)[0], (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {3, 7}, {3, 8}, {3, 9}, {4, 1}}));
  int saves = mem.saves;
  EXPECT_EQ(SBTDeleteWithPKID(root, Key(3), 10, h).second, ErrNotFound);
  EXPECT_EQ(mem.saves, saves);
  std::set<uint64_t> left = {7, 8, 9};
  while (!left.empty()) {
    auto [pk, found] = SBTSearch(root, Key(3), h);
    ASSERT_TRUE(found);
    ASSERT_TRUE(left.count(pk));
    auto [r, err] = SBTDeleteWithPKID(root, Key(3), pk, h);
    EXPECT_FALSE(err);
    EXPECT_EQ(r, root);
    left.erase(pk);
  }
  EXPECT_FALSE(SBTSearch(root, Key(3), h).second);
}

TEST(SecondaryTree, KeyLengthIsTheTrees) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  Bytes e = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0x2A};  // 2-byte key "ab", pkID 42
  auto [root, err] = SBTInsert(0, e, h, TreeOptions{});
  ASSERT_FALSE(err);
  Bytes a = {'a'}, ab = {'a', 'b'}, abc = {'a', 'b', 'c'};
  // A shorter key is zero-padded to the tree's key length, not matched as a prefix.
  EXPECT_FALSE(SBTSearch(root, a, h).second);
  EXPECT_EQ(SBTSearch(root, ab, h), std::make_pair(uint64_t{42}, true));
  EXPECT_FALSE(SBTSearch(root, abc, h).second);
  Bytes longer = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(SBTInsert(root, longer, h, TreeOptions{}).second, ErrKeyLength);
  Bytes shorter = {'a', 0, 0, 0, 0, 0, 0, 0, 7};
  ASSERT_FALSE(SBTInsert(root, shorter, h, TreeOptions{}).second);
  Bytes a0 = {'a', 0};
  EXPECT_EQ(SBTSearch(root, a0, h), std::make_pair(uint64_t{7}, true));
}

TEST(SecondaryTree, SplitAt1023Entries) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = 0;
  for (uint64_t k = 1; k <= 1022; k++) root = Put(h, root, k * 10, k);
  uint32_t leafRoot = root;
  EXPECT_EQ(Leaves(h, root).size(), 1u);
  root = Put(h, root, 5, 0);  // below every key: lands first, the split still halves by count
  ASSERT_NE(root, leafRoot);
  auto leaves = Leaves(h, root);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].size(), 511u);
  EXPECT_EQ(leaves[1].size(), 512u);
  EXPECT_EQ(util::LoadBE64(mem.Page(root), 32), 5u);
  EXPECT_EQ(util::LoadBE64(mem.Page(root), 48), leaves[1][0].first);
  ExpectSound(h, root);
}

// A run of equal keys split across leaves stays fully reachable, also after the leaf that
// routing selects has been emptied, and an emptied leaf fills again.
TEST(SecondaryTree, RunsAcrossLeaves) {
  struct Case {
    const char* name;
    int before, run, after;  // distinct keys below the run, run length, keys above
  } cases[] = {
      {"run splits one leaf", 600, 800, 0},
      {"run spans several leaves", 10, 3500, 10},
      {"run at the start of the tree", 0, 2100, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t root = 0;
    const uint64_t K = 1000000;
    for (int i = 0; i < c.before; i++) root = Put(h, root, i, i);
    for (int i = 0; i < c.after; i++) root = Put(h, root, K + 1 + i, i);
    for (int i = 0; i < c.run; i++) root = Put(h, root, K, 100 + i);
    ExpectSound(h, root);
    // Delete the newest entries first: the routed leaf empties long before the run does.
    for (int i = c.run - 1; i >= 0; i--) {
      auto [pk, found] = SBTSearch(root, Key(K), h);
      ASSERT_TRUE(found) << i;
      ASSERT_LT(pk, uint64_t(100 + c.run));
      ASSERT_FALSE(SBTDeleteWithPKID(root, Key(K), 100 + i, h).second) << i;
    }
    EXPECT_FALSE(SBTSearch(root, Key(K), h).second);
    for (int i = 0; i < c.before; i++) ASSERT_TRUE(SBTSearch(root, Key(i), h).second);
    // Refill the emptied leaves.
    for (int i = 0; i < 50; i++) root = Put(h, root, K, i);
    for (int i = 0; i < 50; i++) ASSERT_FALSE(SBTDeleteWithPKID(root, Key(K), i, h).second);
    ExpectSound(h, root);
  }
}

TEST(SecondaryTree, SmallerKeysAfterGrowth) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = 0;
  for (uint64_t k = 1000; k < 4000; k++) root = Put(h, root, k, k);
  root = Put(h, root, 10, 10);
  for (uint64_t k = 11; k < 1000; k++) root = Put(h, root, k, k);
  for (uint64_t k = 10; k < 4000; k++) ASSERT_EQ(SBTSearch(root, Key(k), h), std::make_pair(k, true)) << k;
  ExpectSound(h, root);
}

TEST(SecondaryTree, DamagedNodesAreRefused) {
  struct Case {
    const char* name;
    void (*damage)(test::MemHandle&, uint32_t root, uint32_t leaf);
  } cases[] = {
      {"count past the page", [](test::MemHandle& m, uint32_t, uint32_t leaf) {
         util::StoreLE32(m.Page(leaf), 24, 4000);
       }},
      {"entry length differs", [](test::MemHandle& m, uint32_t, uint32_t leaf) {
         util::StoreLE16(m.Page(leaf), 22, 12);
       }},
      {"child link 0", [](test::MemHandle& m, uint32_t root, uint32_t) {
         for (uint32_t i = 0; i < 2; i++) util::StoreBE32(m.Page(root), 32 + 16 * i + 12, 0);
       }},
      {"child loops to the root", [](test::MemHandle& m, uint32_t root, uint32_t) {
         for (uint32_t i = 0; i < 2; i++) util::StoreBE32(m.Page(root), 32 + 16 * i + 12, root);
       }},
      {"PrePage loops", [](test::MemHandle& m, uint32_t root, uint32_t leaf) {
         uint32_t right = util::LoadBE32(m.Page(root), 48 + 12);
         util::StoreLE32(m.Page(right), 8, right);
         (void)leaf;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    uint32_t root = 0;
    // One run over two leaves, so that search and delete walk the chain.
    for (uint64_t i = 0; i < 1023; i++) root = Put(h, root, 7, i);
    uint32_t leaf = util::LoadBE32(mem.Page(root), 32 + 12);
    c.damage(mem, root, leaf);
    (void)SBTSearch(root, Key(7), h);
    auto [r, err] = SBTDeleteWithPKID(root, Key(7), 0, h);
    EXPECT_TRUE(err) << "deleted through a damaged tree";
    EXPECT_FALSE(CheckSecondaryTree(h, root).ok());
  }
}

// An entry length no insert writes (past a quarter of the entry area) is damage, also
// where the node's count and used size agree with it: a root leaf claiming one entry of
// 9000 bytes took an insert, split, and wrote the new root's second entry past the end of
// its page buffer.
TEST(SecondaryTree, EntryLengthPastAQuarterOfThePageIsDamage) {
  for (uint16_t el : {uint16_t{SBTMaxEntryLen + 1}, uint16_t{9000}}) {
    SCOPED_TRACE(el);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    const uint32_t root = Put(h, 0, 5, 1);
    util::StoreLE16(mem.Page(root), 22, el);
    util::StoreLE32(mem.Page(root), 16, btEntriesOff + el);
    const int saves = mem.saves;
    auto [r, err] = SBTInsert(root, Entry(6, 2), h, TreeOptions{});
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    EXPECT_EQ(r, root);
    EXPECT_EQ(mem.saves, saves) << "an insert wrote into a damaged tree";
    EXPECT_TRUE(SBTFind(root, Key(5), h).second.IsCorrupt());
    EXPECT_TRUE(SBTDeleteWithPKID(root, Key(5), 1, h).second.IsCorrupt());
    EXPECT_FALSE(CheckSecondaryTree(h, root).ok());
  }
}

// Random inserts and deletes of (key, id) pairs with many repeated keys agree with a
// std::multimap; every stored pair is found and deletable, after reopening too.
TEST(SecondaryTree, AgreesWithAMultimap) {
  const TreeOptions opts{50};
  struct Case {
    int ops;
    uint64_t keys;  // distinct key values
    int deletePercent;
  } cases[] = {{280000, 400, 10}, {30000, 3, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    std::mt19937_64 rng(99 + c.keys);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    std::map<uint64_t, std::set<uint64_t>> oracle;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint32_t root = 0;
    uint64_t nextID = 1;
    const int ops = testing::Scaled(c.ops);
    for (int op = 0; op < ops; op++) {
      if (!pairs.empty() && static_cast<int>(rng() % 100) < c.deletePercent) {
        size_t i = rng() % pairs.size();
        auto [k, id] = pairs[i];
        pairs[i] = pairs.back();
        pairs.pop_back();
        auto [r, err] = SBTDeleteWithPKID(root, Key(k), id, h);
        ASSERT_FALSE(err) << err.Message();
        ASSERT_EQ(r, root);
        oracle[k].erase(id);
        auto [pk, found] = SBTSearch(root, Key(k), h);
        ASSERT_EQ(found, !oracle[k].empty());
        if (found) {
          ASSERT_TRUE(oracle[k].count(pk));
        }
      } else {
        uint64_t k = rng() % c.keys, id = nextID++;
        root = Put(h, root, k, id, opts);
        oracle[k].insert(id);
        pairs.push_back({k, id});
        auto [pk, found] = SBTSearch(root, Key(k), h);
        ASSERT_TRUE(found);
        ASSERT_TRUE(oracle[k].count(pk));
      }
      if (op % 20000 == 19999) ExpectSound(h, root);
    }
    TreeReport rep = CheckSecondaryTree(h, root);
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(rep.entries, pairs.size());
    if (ops == c.ops && c.keys > 100) {
      EXPECT_GE(rep.depth, 3);
    }
    // Reopen and delete every stored pair.
    test::MemHandle again;
    testing::CopyPages(mem, again);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    for (auto [k, id] : pairs) ASSERT_FALSE(SBTDeleteWithPKID(root, Key(k), id, again.Handle()).second) << k;
    EXPECT_EQ(CheckSecondaryTree(again.Handle(), root).entries, 0u);
  }
}

}  // namespace
}  // namespace vorn::btree

namespace vorn::btree {
namespace {

// The widest entries the tree takes, at fill factors that leave room for two or three of
// them under the split threshold: nodes still take four before they split, so the tree
// keeps a fan-out of at least two. (Split into halves of one entry, every insert deepened
// the tree until a descent of 48 levels reported it as a link loop.) Runs of equal keys,
// all-0xFF and all-zero keys, every entry deleted and the tree grown again, against a model.
TEST(SecondaryTree, WidestEntriesKeepAFanOutAtAnyFill) {
  struct Case {
    int fill;
    uint32_t keyLen;
  } cases[] = {{50, SBTMaxEntryLen - 8}, {60, SBTMaxEntryLen - 8}, {75, SBTMaxEntryLen - 8}, {50, 3000}, {60, 2700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fill) + "% " + std::to_string(c.keyLen));
    test::MemHandle mem;
    const auto& h = mem.Handle();
    const TreeOptions opts{c.fill};
    std::mt19937_64 rng(c.keyLen + c.fill);
    std::multimap<Bytes, uint64_t> model;
    uint32_t root = 0;
    uint64_t nextID = 1;
    auto grow = [&](int n) {
      for (int i = 0; i < n; i++) {
        Bytes k(c.keyLen, 0);
        switch (rng() % 4) {
          case 0: std::fill(k.begin(), k.end(), 0xFF); break;
          case 1: break;  // all zeros
          default: util::StoreBE64(k, 0, rng() % 40);
        }
        auto [r, err] = SBTInsert(root, SBTEntry(k, nextID), h, opts);
        ASSERT_FALSE(err) << "insert " << i << ": " << err.Message();
        root = r;
        model.insert({k, nextID++});
      }
      TreeReport rep = CheckSecondaryTree(h, root);
      ASSERT_TRUE(rep.ok()) << (rep.err ? rep.err.Message() : rep.problems[0]);
      EXPECT_EQ(rep.entries, model.size());
      EXPECT_LE(rep.depth, 12);
      for (const auto& [k, id] : model) ASSERT_FALSE(SBTFindEntry(root, k, id, h)) << id;
    };
    ASSERT_NO_FATAL_FAILURE(grow(300));
    std::vector<std::pair<Bytes, uint64_t>> all(model.begin(), model.end());
    std::shuffle(all.begin(), all.end(), rng);
    for (const auto& [k, id] : all) ASSERT_FALSE(SBTDeleteWithPKID(root, k, id, h, opts).second) << id;
    model.clear();
    EXPECT_EQ(CheckSecondaryTree(h, root).entries, 0u);
    ASSERT_NO_FATAL_FAILURE(grow(200));
  }
}

// A leaf link damaged to point into another tree of the same key width: the walk stops
// with "corrupt page" instead of answering from, or deleting in, the other tree.
TEST(SecondaryTree, LinkIntoAnotherTreeIsCorrupt) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  const uint32_t a = Put(h, 0, 7, 1);
  const uint32_t b = Put(h, 0, 7, 2);
  // Key 7 opens a's only leaf, so a search may go on to its left neighbour: b's leaf.
  util::StoreLE32(mem.Page(a), 8, b);
  util::StoreLE32(mem.Page(b), 12, a);
  auto [pk, err] = SBTFind(a, Key(7), h);
  EXPECT_FALSE(err) << "key 7 is in a itself";
  EXPECT_EQ(pk, 1u);
  Error derr = SBTFindEntry(a, Key(7), 2, h);
  EXPECT_TRUE(derr.IsCorrupt()) << derr.Message();
  EXPECT_TRUE(SBTDeleteWithPKID(a, Key(7), 2, h).second.IsCorrupt());
  EXPECT_TRUE(SBTContains(b, Key(7), 2, h));
  // A node without an owner (an older file) is accepted.
  std::fill_n(mem.Page(b).begin() + 29, 3, 0);
  mem.Page(b)[21] = 0;
  EXPECT_EQ(SBTFindEntry(a, Key(7), 2, h), Error());
}

// Keys of any length, the empty one included, are fitted without touching a missing
// buffer (an empty key has no data pointer; UBSan reports a memcpy from it).
TEST(SecondaryTree, EmptyKeyIsPaddedSafely) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = Put(h, 0, 0, 1);
  EXPECT_EQ(SBTFind(root, ByteView(), h).first, 1u);
  EXPECT_FALSE(SBTDeleteWithPKID(root, ByteView(), 1, h).second);
}

}  // namespace
}  // namespace vorn::btree
