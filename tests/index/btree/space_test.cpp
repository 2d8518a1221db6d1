// Space that comes back in both trees: pages a delete takes out of a tree go back to the
// page store, so a sliding window of keys keeps the pages in use flat, and a secondary
// lookup after mass deletes costs a descent again, not a walk over emptied leaves.
#include <gtest/gtest.h>

#include <set>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "tests/index/btree/tree_fixture.h"

namespace vorn::btree {
namespace {

using testing::Key;

// Pages in use: every page handed out and not freed since.
size_t InUse(const test::MemHandle& mem) { return (mem.nextID - 2) - mem.Freed().size(); }

// Every page the tree reaches is in use, and no freed page is reachable (no page is both
// in the tree and on the free list).
void ExpectTreeUsesNoFreedPage(test::MemHandle& mem, uint32_t root, uint16_t entryLen) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    uint32_t pid = todo.back();
    todo.pop_back();
    ASSERT_EQ(mem.Freed().count(pid), 0u) << "page " << pid << " is in the tree and free";
    ASSERT_TRUE(seen.insert(pid).second);
    auto [n, err] = btLoad(mem.Handle(), pid, entryLen);
    ASSERT_FALSE(err) << err.Message();
    if (n->isLeaf()) continue;
    for (uint32_t i = 0; i < n->count(); i++) todo.push_back(btPID(n->entry(i)));
  }
}

Bytes SEntry(uint64_t key, uint64_t pk) {
  Bytes e = Key(key);
  e.resize(16);
  util::StoreBE64(e, 8, pk);
  return e;
}

struct Window {
  const char* name;
  bool secondary;
};

// Insert the next key, delete the oldest: after the first full window the pages in use
// stay within 1.2x, for ten windows turned over, and the whole-tree checks pass.
TEST(TreeSpace, SlidingWindowKeepsPagesFlat) {
  for (const Window& w : {Window{"primary", false}, Window{"secondary", true}}) {
    SCOPED_TRACE(w.name);
    test::MemHandle mem;
    const auto& h = mem.Handle();
    const TreeOptions opts{};
    const uint64_t window = 8000;
    uint32_t root = 0;
    auto put = [&](uint64_t k) {
      if (w.secondary) {
        auto [r, err] = SBTInsert(root, SEntry(k, k), h, opts);
        ASSERT_FALSE(err) << err.Message();
        root = r;
      } else {
        auto r = BTreePKInsert(root, Key(k), static_cast<uint32_t>(k), h, opts);
        ASSERT_FALSE(r.err) << r.err.Message();
        root = r.root;
      }
    };
    auto del = [&](uint64_t k) {
      Error err = w.secondary ? SBTDeleteWithPKID(root, Key(k), k, h).second : BTreePKDelete(root, Key(k), h, opts).err;
      ASSERT_FALSE(err) << err.Message();
    };
    for (uint64_t k = 1; k <= window; k++) put(k);
    const size_t first = InUse(mem);
    for (uint64_t k = window + 1; k <= 11 * window; k++) {
      put(k);
      del(k - window);
      ASSERT_LE(InUse(mem), first * 12 / 10 + 1) << "after key " << k;
    }
    TreeReport r = w.secondary ? CheckSecondaryTree(h, root) : CheckPrimaryTree(h, root);
    ASSERT_FALSE(r.err) << r.err.Message();
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    EXPECT_EQ(r.entries, window);
    ExpectTreeUsesNoFreedPage(mem, root, w.secondary ? 16 : btPKEntryLen);
  }
}

// Deleting all but a few keys unlinks and frees the emptied leaves: a miss reads about as
// many pages as the tree is deep, and every kept key is still found.
TEST(TreeSpace, SecondaryMissAfterMassDeleteIsADescent) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = 0;
  const uint64_t n = 40000;
  for (uint64_t k = 1; k <= n; k++) {
    auto [r, err] = SBTInsert(root, SEntry(k * 2, k), h, TreeOptions{});
    ASSERT_FALSE(err);
    root = r;
  }
  const int depth = CheckSecondaryTree(h, root).depth;
  ASSERT_GE(depth, 2);
  std::set<uint64_t> kept = {2, 20000, 40002, 79998, 80000};
  for (uint64_t k = 1; k <= n; k++) {
    if (kept.count(k * 2)) continue;
    ASSERT_FALSE(SBTDeleteWithPKID(root, Key(k * 2), k, h).second);
  }
  for (uint64_t miss : {uint64_t{1}, uint64_t{40001}, uint64_t{60000}, uint64_t{90000}}) {
    mem.reads = 0;
    EXPECT_EQ(SBTFind(root, Key(miss), h).second, ErrNotFound);
    EXPECT_LE(mem.reads, depth + 3) << "miss " << miss;
  }
  for (uint64_t k : kept) EXPECT_EQ(SBTFind(root, Key(k), h).first, k / 2);
  TreeReport r = CheckSecondaryTree(h, root);
  ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
  EXPECT_EQ(r.entries, kept.size());
  EXPECT_LE(r.leaves, kept.size());
  ExpectTreeUsesNoFreedPage(mem, root, 16);
  // The tree takes keys again everywhere, and deleting the rest leaves an empty tree that
  // still answers.
  for (uint64_t k = 1; k <= 2000; k++) {
    auto [r2, err] = SBTInsert(root, SEntry(k * 3, k), h, TreeOptions{});
    ASSERT_FALSE(err);
    root = r2;
  }
  for (uint64_t k = 1; k <= 2000; k++) ASSERT_FALSE(SBTDeleteWithPKID(root, Key(k * 3), k, h).second);
  for (uint64_t k : kept) ASSERT_FALSE(SBTDeleteWithPKID(root, Key(k), k / 2, h).second);
  EXPECT_EQ(SBTFind(root, Key(2), h).second, ErrNotFound);
  EXPECT_TRUE(CheckSecondaryTree(h, root).ok());
  ExpectTreeUsesNoFreedPage(mem, root, 16);
}

// A run of equal keys spread over several leaves: emptying the leaves of the run one by
// one keeps every other entry of the run reachable.
TEST(TreeSpace, EmptiedLeavesInsideARunAreUnlinked) {
  test::MemHandle mem;
  const auto& h = mem.Handle();
  uint32_t root = 0;
  const uint64_t n = 5000;  // about five leaves of the same key
  for (uint64_t pk = 1; pk <= n; pk++) {
    auto [r, err] = SBTInsert(root, SEntry(7, pk), h, TreeOptions{});
    ASSERT_FALSE(err);
    root = r;
  }
  for (uint64_t pk = 1; pk <= n; pk++) {
    if (pk % 1000 == 0) continue;
    ASSERT_FALSE(SBTDeleteWithPKID(root, Key(7), pk, h).second) << pk;
  }
  for (uint64_t pk = 1000; pk <= n; pk += 1000) EXPECT_FALSE(SBTFindEntry(root, Key(7), pk, h)) << pk;
  TreeReport r = CheckSecondaryTree(h, root);
  ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
  EXPECT_LE(r.leaves, 5u);
  ExpectTreeUsesNoFreedPage(mem, root, 16);
}

}  // namespace
}  // namespace vorn::btree
