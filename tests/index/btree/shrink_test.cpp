// Trees that shrink as they are drained: inner nodes merge with or share with a
// neighbour, emptied leaves leave the tree, the root collapses into a lone child. Both
// trees run sliding windows and drains (from the left, from the right, at random) against
// a std::map / std::multimap oracle, with small nodes so that a few thousand keys make
// deep trees. Along the way the whole-tree checker passes, every page in use is a node of
// the tree (nothing leaks), and height and node count stay within those of a tree freshly
// built from the same entries. Trees of the shape earlier versions left (one-entry inner
// nodes, an empty leaf under them) read, take writes, check clean and shrink.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "tests/index/btree/tree_fixture.h"

namespace vorn::btree {
namespace {

using testing::Key;
using testing::KeyValue;
using Entries = std::multimap<uint64_t, uint64_t>;

size_t InUse(const test::MemHandle& mem) { return (mem.nextID - 2) - mem.Freed().size(); }

// One tree of either kind over an in-memory file. A secondary tree holds runs of equal
// keys (three values per key in the workloads below).
class Tree {
 public:
  Tree(bool secondary, const TreeOptions& opts) : secondary_(secondary), opts_(opts) {}

  test::MemHandle mem;
  uint32_t root = 0;

  const HandleDb& h() const { return mem.Handle(); }

  void Put(uint64_t k, uint64_t v) {
    if (secondary_) {
      Bytes e = Key(k);
      e.resize(16);
      util::StoreBE64(e, 8, v);
      auto [r, err] = SBTInsert(root, e, h(), opts_);
      ASSERT_FALSE(err) << err.Message();
      root = r;
    } else {
      auto r = BTreePKInsert(root, Key(k), static_cast<uint32_t>(v), h(), opts_);
      ASSERT_FALSE(r.err) << r.err.Message();
      ASSERT_FALSE(r.found);
      root = r.root;
    }
  }
  void Del(uint64_t k, uint64_t v) {
    if (secondary_) {
      auto [r, err] = SBTDeleteWithPKID(root, Key(k), v, h(), opts_);
      ASSERT_FALSE(err) << k << ": " << err.Message();
      ASSERT_EQ(r, root);
    } else {
      auto r = BTreePKDelete(root, Key(k), h(), opts_);
      ASSERT_FALSE(r.err) << k << ": " << r.err.Message();
      ASSERT_EQ(r.dpID, v);
      ASSERT_EQ(r.root, root);
    }
  }
  Entries Contents(const HandleDb& on) const {
    Entries out;
    Error err = btWalkLeaves(on, root, secondary_ ? 16 : btPKEntryLen, [&](btNode& leaf) {
      for (uint32_t i = 0; i < leaf.count(); i++) {
        ByteView e = leaf.entry(i);
        out.emplace(KeyValue(e), secondary_ ? util::LoadBE64(e, 8) : btPID(e));
      }
      return true;
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  TreeReport Check(const HandleDb& on) const {
    return secondary_ ? CheckSecondaryTree(on, root) : CheckPrimaryTree(on, root);
  }

 private:
  bool secondary_;
  TreeOptions opts_;
};

// Room for 24 primary or 18 secondary entries a node.
const TreeOptions kSmall{DefaultBTreeFillFactor, 32 + 24 * 12};

// The tree agrees with the oracle, checks clean, and uses no page that is not one of its
// nodes; its height and node count stay within those of a tree built afresh from the same
// entries by ascending inserts (whose nodes are half full): at most one level more and
// twice the nodes, plus two.
void ExpectTight(Tree& t, const Entries& want, bool secondary, bool bounds) {
  ASSERT_EQ(t.Contents(t.h()), want);
  TreeReport r = t.Check(t.h());
  ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
  ASSERT_EQ(InUse(t.mem), r.leaves + r.innerNodes) << "pages in use that the tree does not reach";
  for (uint32_t pid : t.mem.Freed()) ASSERT_NE(pid, t.root);
  if (!bounds) return;
  Tree fresh(secondary, kSmall);
  for (const auto& [k, v] : want) fresh.Put(k, v);
  TreeReport f = fresh.Check(fresh.h());
  const int freshDepth = std::max(f.depth, 1);
  ASSERT_LE(r.depth, freshDepth + 1) << want.size() << " entries";
  ASSERT_LE(r.leaves + r.innerNodes, 2 * (f.leaves + f.innerNodes) + 2) << want.size() << " entries";
}

// A tree shape written directly, as earlier versions left them: nodes without owners,
// inner nodes of one entry, an empty leaf under one. Leaf keys are entries (value key +
// 100); an inner node's keys are the keys of its entries (the primary tree's last and the
// secondary tree's first are never read).
struct TreeShape {
  std::vector<uint64_t> keys;
  std::vector<TreeShape> kids;
};

uint32_t BuildShape(const HandleDb& h, bool secondary, const TreeShape& s, std::vector<NodePtr>& leaves) {
  const uint16_t el = secondary ? 16 : btPKEntryLen;
  const uint8_t kind = secondary ? IndexTypeBTree : IndexTypePrimary;
  NodePtr n = btNew(h, s.kids.empty(), kind, el, 0);
  for (size_t i = 0; i < s.keys.size(); i++) {
    Bytes e = Key(s.keys[i]);
    e.resize(el);
    if (s.kids.empty()) {
      if (secondary) util::StoreBE64(e, 8, s.keys[i] + 100);
      else btSetPID(e, static_cast<uint32_t>(s.keys[i] + 100));
    } else {
      btSetPID(e, BuildShape(h, secondary, s.kids[i], leaves));
    }
    btInsEntry(*n, e, n->count());
  }
  const uint32_t pid = n->pageID();
  if (s.kids.empty()) {
    leaves.push_back(std::move(n));
  } else {
    EXPECT_FALSE(btSave(h, *n));
  }
  return pid;
}

uint32_t BuildLegacy(const HandleDb& h, bool secondary, const TreeShape& s) {
  std::vector<NodePtr> leaves;
  const uint32_t root = BuildShape(h, secondary, s, leaves);
  for (size_t i = 0; i < leaves.size(); i++) {
    leaves[i]->info().SetPrePage(i == 0 ? 0 : leaves[i - 1]->pageID());
    leaves[i]->info().SetNextPage(i + 1 == leaves.size() ? 0 : leaves[i + 1]->pageID());
    EXPECT_FALSE(btSave(h, *leaves[i]));
  }
  return root;
}

TreeShape Leaf(std::vector<uint64_t> keys) { return TreeShape{std::move(keys), {}}; }

TEST(ShrinkLegacy, ShapesOfEarlierVersionsReadTakeWritesAndShrink) {
  struct Case {
    const char* name;
    bool secondary;
    TreeShape shape;
    std::vector<uint64_t> added;  // inserted into the shape's sparse parts
  } cases[] = {
      {"primary, drained from the left",
       false,
       {{100, 200, 0},
        {{{0}, {Leaf({})}}, {{0}, {Leaf({150, 160})}}, {{250, 0}, {Leaf({200, 210}), Leaf({300, 310})}}}},
       {50, 60, 170, 220}},
      {"primary, one-entry chain down to an empty root leaf", false, {{0}, {{{0}, {Leaf({})}}}}, {5, 6, 7}},
      {"secondary, one-entry inner nodes",
       true,
       {{0, 100, 200},
        {{{0}, {Leaf({50})}}, {{0}, {Leaf({150, 160})}}, {{0, 250}, {Leaf({200, 210}), Leaf({300, 310})}}}},
       {40, 155, 210, 320}},
      {"secondary, one-entry chain from the root", true, {{0}, {{{0}, {Leaf({5})}}}}, {1, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(c.secondary, kSmall);
    t.root = BuildLegacy(t.h(), c.secondary, c.shape);
    Entries want;
    std::vector<const TreeShape*> todo{&c.shape};
    while (!todo.empty()) {
      const TreeShape* s = todo.back();
      todo.pop_back();
      if (s->kids.empty()) {
        for (uint64_t k : s->keys) want.emplace(k, k + 100);
      }
      for (const TreeShape& k : s->kids) todo.push_back(&k);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, false));
    for (const auto& [k, v] : want) {
      if (c.secondary) {
        EXPECT_EQ(SBTFind(t.root, Key(k), t.h()).first, v);
      } else {
        EXPECT_EQ(BTreePKLookup(t.root, Key(k), t.h()).dpID, v);
      }
    }
    for (uint64_t k : c.added) {
      ASSERT_NO_FATAL_FAILURE(t.Put(k, k + 100));
      want.emplace(k, k + 100);
      ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, false));
    }
    while (!want.empty()) {
      ASSERT_NO_FATAL_FAILURE(t.Del(want.begin()->first, want.begin()->second));
      want.erase(want.begin());
      ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, false));
    }
    // Every node but the root went back to the free list.
    EXPECT_EQ(InUse(t.mem), 1u);
  }
}

// A repair that meets a neighbour it cannot use: a damaged one is left alone (the delete
// stands, the tree stays sound where it is not damaged, and the checker still reports the
// damage), while a read error ends the delete with that error.
TEST(ShrinkLegacy, RepairsMeetingDamageOrReadErrors) {
  for (bool secondary : {false, true}) {
    for (bool readError : {false, true}) {
      SCOPED_TRACE(std::string(secondary ? "secondary" : "primary") + (readError ? ", read error" : ", damage"));
      Tree t(secondary, kSmall);
      for (uint64_t k = 1; k <= 600; k++) ASSERT_NO_FATAL_FAILURE(t.Put(k, k + 100));
      auto [root, err] = btLoad(t.h(), t.root);
      ASSERT_FALSE(err);
      ASSERT_FALSE(root->isLeaf());
      ASSERT_GE(root->count(), 2u);
      // The right neighbour of the leftmost inner node: every repair of that node looks at it.
      const uint32_t neighbour = btPID(root->entry(1));
      auto [n, nerr] = btLoad(t.h(), neighbour);
      ASSERT_FALSE(nerr);
      uint64_t firstOfNeighbour = 0;
      ASSERT_FALSE(btWalkLeaves(t.h(), neighbour, 0, [&](btNode& leaf) {
        firstOfNeighbour = KeyValue(leaf.entry(0));
        return false;
      }));
      if (readError) {
        t.mem.failReads.insert(neighbour);
      } else {
        util::StoreLE32(t.mem.Page(neighbour), 4, neighbour + 1);  // the node's own id
      }
      Error got;
      uint64_t k = 1;
      for (; k < firstOfNeighbour && !got; k++) {
        got = secondary ? SBTDeleteWithPKID(t.root, Key(k), k + 100, t.h(), kSmall).second
                        : BTreePKDelete(t.root, Key(k), t.h(), kSmall).err;
      }
      if (readError) {
        EXPECT_TRUE(got && !got.IsCorrupt()) << got.Message();
        continue;
      }
      EXPECT_FALSE(got) << got.Message();
      for (uint64_t j = firstOfNeighbour + 200; j <= 600; j += 50) {
        if (secondary) {
          EXPECT_EQ(SBTFind(t.root, Key(j), t.h()).first, j + 100);
        } else {
          EXPECT_EQ(BTreePKLookup(t.root, Key(j), t.h()).dpID, j + 100);
        }
      }
      EXPECT_FALSE(t.Check(t.h()).ok());
    }
  }
}

enum class Work { Window, DrainLeft, DrainRight, DrainRandom };

struct Case {
  const char* name;
  Work work;
  bool secondary;
};

class Shrink : public ::testing::TestWithParam<Case> {};

TEST_P(Shrink, AgreesWithTheOracleAndStaysTight) {
  const Case& c = GetParam();
  Tree t(c.secondary, kSmall);
  Entries want;
  std::mt19937_64 rng(7);
  // A secondary tree gets three entries a key; primary keys are unique.
  auto keyOf = [&](uint64_t i) { return c.secondary ? i / 3 : i; };
  auto valOf = [&](uint64_t i) { return i + 100; };
  auto erase = [&](Entries::iterator it) {
    t.Del(it->first, it->second);
    want.erase(it);
  };
  const uint64_t n = c.work == Work::Window ? 600 : 3000;
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; i++) order[i] = i + 1;
  if (c.work != Work::Window && !c.secondary) std::shuffle(order.begin(), order.end(), rng);
  for (uint64_t i : order) {
    ASSERT_NO_FATAL_FAILURE(t.Put(keyOf(i), valOf(i)));
    want.emplace(keyOf(i), valOf(i));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, true));
  ASSERT_GE(t.Check(t.h()).depth, 3);
  const uint64_t steps = c.work == Work::Window ? 10 * n : n;
  for (uint64_t s = 1; s <= steps; s++) {
    switch (c.work) {
      case Work::Window:
        ASSERT_NO_FATAL_FAILURE(t.Put(keyOf(n + s), valOf(n + s)));
        want.emplace(keyOf(n + s), valOf(n + s));
        ASSERT_NO_FATAL_FAILURE(erase(want.begin()));
        break;
      case Work::DrainLeft:
        ASSERT_NO_FATAL_FAILURE(erase(want.begin()));
        break;
      case Work::DrainRight:
        ASSERT_NO_FATAL_FAILURE(erase(std::prev(want.end())));
        break;
      case Work::DrainRandom:
        ASSERT_NO_FATAL_FAILURE(erase(std::next(want.begin(), static_cast<long>(rng() % want.size()))));
        break;
    }
    if (s % 50 == 0 || s == steps) {
      SCOPED_TRACE("step " + std::to_string(s));
      ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, s % 200 == 0));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, true));
  if (c.work != Work::Window) {
    // Drained: the root is left as one empty leaf, and it takes keys again.
    EXPECT_EQ(InUse(t.mem), 1u);
    for (uint64_t i = 1; i <= 500; i++) {
      ASSERT_NO_FATAL_FAILURE(t.Put(keyOf(i), valOf(i)));
      want.emplace(keyOf(i), valOf(i));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTight(t, want, c.secondary, true));
  }
  // What a reopen sees.
  test::MemHandle copy;
  testing::CopyPages(t.mem, copy);
  EXPECT_EQ(t.Contents(copy.Handle()), want);
  EXPECT_TRUE(t.Check(copy.Handle()).ok());
}

INSTANTIATE_TEST_SUITE_P(Trees, Shrink,
                         ::testing::Values(Case{"PrimaryWindow", Work::Window, false},
                                           Case{"PrimaryDrainLeft", Work::DrainLeft, false},
                                           Case{"PrimaryDrainRight", Work::DrainRight, false},
                                           Case{"PrimaryDrainRandom", Work::DrainRandom, false},
                                           Case{"SecondaryWindow", Work::Window, true},
                                           Case{"SecondaryDrainLeft", Work::DrainLeft, true},
                                           Case{"SecondaryDrainRight", Work::DrainRight, true},
                                           Case{"SecondaryDrainRandom", Work::DrainRandom, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A secondary leaf a delete empties leaves the tree, which reads its parent and both its
// neighbours in the chain: any of them failing to read fails the delete (the statement
// puts the pages back) rather than leaving the leaf in place behind a reported success.
TEST(ShrinkReadErrors, AnEmptiedSecondaryLeafReadsItsNeighboursOrFails) {
  const TreeShape shape{{0, 3, 4}, {Leaf({1, 2}), Leaf({3}), Leaf({4, 5})}};
  Tree t(true, kSmall);
  t.root = BuildLegacy(t.h(), true, shape);
  const Entries after{{1, 101}, {2, 102}, {4, 104}, {5, 105}};
  for (uint32_t p = 2; p < t.mem.nextID; p++) {
    SCOPED_TRACE("page " + std::to_string(p) + " unreadable");
    test::MemHandle copy;
    testing::CopyPages(t.mem, copy);
    copy.failReads.insert(p);
    const Error err = SBTDeleteWithPKID(t.root, Key(3), 103, copy.Handle(), kSmall).second;
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.IsCorrupt()) << err.Message();
  }
  test::MemHandle copy;
  testing::CopyPages(t.mem, copy);
  ASSERT_FALSE(SBTDeleteWithPKID(t.root, Key(3), 103, copy.Handle(), kSmall).second);
  TreeReport r = t.Check(copy.Handle());
  ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
  EXPECT_EQ(r.leaves, 2u);
  EXPECT_EQ(t.Contents(copy.Handle()), after);
}

}  // namespace
}  // namespace vorn::btree

namespace vorn::btree {
namespace {

// A delete whose repairs meet a page that cannot be read (an I/O error, not damage) fails
// with the error, for the caller's statement to put every page back; a delete that never
// needed the page succeeds and leaves a tree that checks clean and holds exactly the other
// entries: never a dropped read error, nor a leaf chain that
// still names a page the delete freed. A window turns over each tree; before each of its
// deletes, every page of the file in turn fails to read in a copy of it.
TEST(ShrinkReadErrors, ADeleteThatCannotReadAPageFailsOrLeavesASoundTree) {
  for (bool secondary : {false, true}) {
    SCOPED_TRACE(secondary ? "secondary" : "primary");
    Tree t(secondary, kSmall);
    Entries want;
    const uint64_t n = 100;
    for (uint64_t k = 1; k <= n; k++) {
      ASSERT_NO_FATAL_FAILURE(t.Put(k, k + 100));
      want.emplace(k, k + 100);
    }
    int failed = 0, stood = 0;
    for (uint64_t s = 1; s <= n; s++) {
      ASSERT_NO_FATAL_FAILURE(t.Put(n + s, n + s + 100));
      want.emplace(n + s, n + s + 100);
      const auto [k, v] = *want.begin();
      Entries after = want;
      after.erase(after.begin());
      for (uint32_t p = 2; p < t.mem.nextID; p++) {
        if (!t.mem.Has(p) || t.mem.Freed().count(p) != 0) continue;
        test::MemHandle copy;
        testing::CopyPages(t.mem, copy);
        copy.failReads.insert(p);
        const Error err = secondary ? SBTDeleteWithPKID(t.root, Key(k), v, copy.Handle(), kSmall).second
                                    : BTreePKDelete(t.root, Key(k), copy.Handle(), kSmall).err;
        copy.failReads.clear();
        if (err) {
          EXPECT_FALSE(err.IsCorrupt()) << "key " << k << ", page " << p << ": " << err.Message();
          failed++;
          continue;
        }
        stood++;
        EXPECT_EQ(copy.failedReads, 0) << "key " << k << ", page " << p << ": a read error was dropped";
        TreeReport r = t.Check(copy.Handle());
        ASSERT_TRUE(r.ok()) << "key " << k << ", page " << p << " unreadable: "
                            << (r.problems.empty() ? r.err.Message() : r.problems[0]);
        ASSERT_EQ(t.Contents(copy.Handle()), after) << "key " << k << ", page " << p << " unreadable";
      }
      ASSERT_NO_FATAL_FAILURE(t.Del(k, v));
      want.erase(want.begin());
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(stood, 0);
  }
}

}  // namespace
}  // namespace vorn::btree
