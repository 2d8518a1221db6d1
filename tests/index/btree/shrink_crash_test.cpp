// Statements that shrink trees, over a real page store: deletes that merge inner nodes,
// take emptied leaves out and collapse the root free pages inside their statement. A
// rolled-back statement puts every node and every freed page back; a power cut at any
// write or sync of the commit, settled in every way the fault file system offers, leaves
// either the state before or the state after, with clean trees and every page either in a
// tree or on the free list, never both and never neither.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "storage/page_store.h"
#include "tests/index/btree/tree_fixture.h"
#include "tests/support/fault_fs.h"

namespace vorn::btree {
namespace {

using core::PageStore;
using core::StoreOptions;
using test::FaultFS;
using testing::Key;
using testing::KeyValue;

const std::string kPath = "/db/shrink.vorn";
const TreeOptions kSmall{DefaultBTreeFillFactor, 32 + 24 * 12};
constexpr uint64_t kKeys = 600, kDrained = 560;

// Both trees' leaf entries, as (key, value) pairs in order.
using Entries = std::vector<std::pair<uint64_t, uint64_t>>;
struct Roots {
  uint32_t primary = 0, secondary = 0;
};

Entries Walk(const HandleDb& h, uint32_t root, bool secondary) {
  Entries out;
  Error err = btWalkLeaves(h, root, secondary ? 16 : btPKEntryLen, [&](btNode& leaf) {
    for (uint32_t i = 0; i < leaf.count(); i++) {
      ByteView e = leaf.entry(i);
      out.emplace_back(KeyValue(e), secondary ? util::LoadBE64(e, 8) : btPID(e));
    }
    return true;
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

Entries Want(uint64_t from) {
  Entries e;
  for (uint64_t k = from; k <= kKeys; k++) e.emplace_back(k, k + 100);
  return e;
}

// Every node a tree reaches.
void Nodes(const HandleDb& h, uint32_t root, std::set<uint32_t>& out) {
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    const uint32_t pid = todo.back();
    todo.pop_back();
    ASSERT_TRUE(out.insert(pid).second) << "page " << pid << " reached twice";
    auto [n, err] = btLoad(h, pid);
    ASSERT_FALSE(err) << err.Message();
    if (n->isLeaf()) continue;
    for (uint32_t i = 0; i < n->count(); i++) todo.push_back(btPID(n->entry(i)));
  }
}

struct Shape {
  int depth[2] = {0, 0};
  uint64_t nodes = 0;  // of both trees
};

// Both trees hold the entries from key `from` on and check clean, and the pages of the
// file are exactly the trees' nodes and the free list (taken off it here, so the store
// must not be committed afterwards).
Shape ExpectState(PageStore& s, const Roots& roots, uint64_t from) {
  Shape shape;
  const HandleDb& h = s.Handle();
  std::set<uint32_t> nodes;
  for (bool secondary : {false, true}) {
    const uint32_t root = secondary ? roots.secondary : roots.primary;
    EXPECT_EQ(Walk(h, root, secondary), Want(from)) << (secondary ? "secondary" : "primary");
    TreeReport r = secondary ? CheckSecondaryTree(h, root) : CheckPrimaryTree(h, root);
    EXPECT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
    shape.depth[secondary] = r.depth;
    Nodes(h, root, nodes);
  }
  shape.nodes = nodes.size();
  const uint32_t end = s.Header().NextFreePage;
  std::set<uint32_t> freed;
  for (uint32_t id = h.NewPage(); id != end; id = h.NewPage()) {
    EXPECT_LT(id, end);
    EXPECT_TRUE(freed.insert(id).second) << "page " << id << " on the free list twice";
    EXPECT_EQ(nodes.count(id), 0u) << "page " << id << " in a tree and free";
    if (id > end) break;
  }
  EXPECT_EQ(nodes.size() + freed.size(), end - core::FirstAllocatablePage) << "pages neither in a tree nor free";
  return shape;
}

// A file holding both trees over keys 1..kKeys, committed and closed.
Roots Build(FaultFS& fs) {
  Roots roots;
  auto [s, err] = PageStore::Open(kPath, {&fs});
  EXPECT_FALSE(err);
  const HandleDb& h = s->Handle();
  for (uint64_t k = 1; k <= kKeys; k++) {
    auto r = BTreePKInsert(roots.primary, Key(k), static_cast<uint32_t>(k + 100), h, kSmall);
    EXPECT_FALSE(r.err);
    roots.primary = r.root;
    Bytes e = Key(k);
    e.resize(16);
    util::StoreBE64(e, 8, k + 100);
    auto [sr, serr] = SBTInsert(roots.secondary, e, h, kSmall);
    EXPECT_FALSE(serr);
    roots.secondary = sr;
  }
  EXPECT_FALSE(s->Close());
  return roots;
}

// The statement under test: the oldest kDrained keys go from both trees.
Error Drain(PageStore& s, const Roots& roots) {
  const HandleDb& h = s.Handle();
  for (uint64_t k = 1; k <= kDrained; k++) {
    if (Error err = BTreePKDelete(roots.primary, Key(k), h, kSmall).err) return err;
    if (Error err = SBTDeleteWithPKID(roots.secondary, Key(k), k + 100, h, kSmall).second) return err;
  }
  return Error();
}

TEST(ShrinkStore, RolledBackStatementPutsNodesAndPagesBack) {
  FaultFS fs;
  const Roots roots = Build(fs);
  auto [s, err] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err);
  const uint32_t end = s->Header().NextFreePage;
  s->BeginStatement();
  ASSERT_FALSE(Drain(*s, roots));
  s->RollbackStatement();
  EXPECT_EQ(s->Header().NextFreePage, end);
  Shape before = ExpectState(*s, roots, 1);
  EXPECT_EQ(before.depth[0], 3);
  EXPECT_EQ(before.depth[1], 3);
  s.reset();  // not committed: the free list was taken above

  // The same statement kept: both trees lose a level, and their pages go to the free list.
  auto [s2, err2] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err2);
  s2->BeginStatement();
  ASSERT_FALSE(Drain(*s2, roots));
  ASSERT_FALSE(s2->EndStatement());
  ASSERT_FALSE(s2->Close());
  auto [s3, err3] = PageStore::Open(kPath, {&fs});
  ASSERT_FALSE(err3);
  Shape after = ExpectState(*s3, roots, kDrained + 1);
  EXPECT_LT(after.depth[0], before.depth[0]);
  EXPECT_LT(after.depth[1], before.depth[1]);
  EXPECT_LE(after.nodes, 10u);
}

TEST(ShrinkStore, PowerCutAtEveryWriteAndSyncOfTheCommit) {
  using Cut = FaultFS::Cut;
  for (uint32_t checkpointAt : {core::CheckpointLogPages, 2u}) {
    SCOPED_TRACE("checkpoint at " + std::to_string(checkpointAt) + " log pages");
    FaultFS base;
    const Roots roots = Build(base);
    int points = 0;
    for (int64_t crash = 0;; crash++) {
      std::unique_ptr<FaultFS> fs = base.Fork();
      bool committed = false;
      {
        auto [s, err] = PageStore::Open(kPath, StoreOptions{fs.get(), DefaultBufferPoolCapacity, checkpointAt});
        ASSERT_FALSE(err);
        fs->CrashAfter(crash);
        s->BeginStatement();
        ASSERT_FALSE(Drain(*s, roots));  // in memory: nothing reaches the file yet
        ASSERT_FALSE(s->EndStatement());
        committed = !s->Commit();
        if (committed) committed = !s->Close();
      }
      std::vector<std::pair<Cut, uint64_t>> cuts = {{Cut::DropAll, 0}, {Cut::KeepAll, 0}, {Cut::Random, 0},
                                                    {Cut::RandomSectors, 0}};
      for (uint64_t k = 1; k < fs->PendingWrites(); k++) cuts.push_back({Cut::KeepNewest, k});
      for (uint64_t u = 0, n = fs->PendingUnits(); u < n; u++) cuts.push_back({Cut::DropOneUnit, u});
      for (const auto& [mode, arg] : cuts) {
        SCOPED_TRACE("crash after " + std::to_string(crash) + " mode " + std::to_string(static_cast<int>(mode)) +
                     " arg " + std::to_string(arg));
        std::unique_ptr<FaultFS> cut = fs->Fork();
        cut->PowerCut(static_cast<uint64_t>(crash) * 7 + arg, mode, arg);
        auto [s, err] = PageStore::Open(kPath, {cut.get()});
        ASSERT_FALSE(err) << err.Message();
        // Before the commit or after it, as a whole; a commit that returned is kept.
        const bool drained = Walk(s->Handle(), roots.primary, false).size() == kKeys - kDrained;
        ASSERT_TRUE(drained || !committed);
        ExpectState(*s, roots, drained ? kDrained + 1 : 1);
        if (HasFailure()) return;
      }
      points++;
      if (committed) break;
    }
    EXPECT_GE(points, 3) << "too few crash points";
  }
}

}  // namespace
}  // namespace vorn::btree
