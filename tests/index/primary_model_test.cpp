// The primary index against an in-memory model: random inserts, deletes, updates in place,
// updates that grow a row past its slot and key changes (the router's delete and insert),
// over keys that include both ends of the key space, rows of very different lengths, and a
// tree that starts with pages written one row each. After every step the tree is sound,
// each page holds only keys its entry covers, and the step's rows are where the model says.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/data_page.h"
#include "index/primary_handler.h"
#include "index/range_scan.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

using datapage::DataPage;

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

// The version byte, the 8-byte key, then `extra` bytes of fill.
Bytes Row(uint64_t key, uint8_t fill, size_t extra) {
  Bytes r = {1};
  Bytes k = Key(key);
  r.insert(r.end(), k.begin(), k.end());
  r.resize(r.size() + extra, fill);
  return r;
}

struct Stored {
  uint64_t pk;
  uint8_t fill;
  size_t extra;
};

class PrimaryModel : public ::testing::Test {
 protected:
  const page::HandleDb& h() { return mem->Handle(); }
  Bytes StoredRow(uint64_t key, const Stored& s) {
    Bytes out = Key(s.pk);
    Bytes r = Row(key, s.fill, s.extra);
    out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  void PutOneRowPage(uint64_t key, Stored s) {
    std::unique_ptr<DataPage> dp = DataPage::New(h());
    ASSERT_FALSE(dp->AppendRow(StoredRow(key, s)));
    ASSERT_FALSE(dp->Save());
    auto res = btree::BTreePKInsert(entry, Key(key), dp->PageID(), h(), btree::TreeOptions{});
    ASSERT_FALSE(res.err);
    entry = res.root;
    model[key] = s;
  }
  // The tree is sound and its pages hold exactly the model's rows, each within its entry's range.
  void ExpectTreeMatches() {
    btree::TreeReport r = btree::CheckPrimaryTree(h(), entry);
    ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    if (entry != 0) {
      Error err = btree::btWalkLeaves(h(), entry, btree::btPKEntryLen, [&](btree::btNode& leaf) {
        for (uint32_t i = 0; i < leaf.count(); i++) {
          entries.push_back({util::LoadBE64(leaf.entry(i), 0), btree::btPID(leaf.entry(i))});
        }
        return true;
      });
      ASSERT_FALSE(err) << err.Message();
    }
    std::map<uint64_t, Bytes> seen;
    for (size_t i = 0; i < entries.size(); i++) {
      auto [dp, lerr] = DataPage::Load(h(), entries[i].second);
      ASSERT_FALSE(lerr) << lerr.Message();
      ASSERT_FALSE(dp->AllDeleted()) << "an empty page stays in the tree";
      dp->ForEachRow([&](ByteView stored) {
        uint64_t k = util::LoadBE64(stored, 9);
        EXPECT_GE(k, entries[i].first);
        if (i + 1 < entries.size()) {
          EXPECT_LT(k, entries[i + 1].first);
        }
        EXPECT_TRUE(seen.emplace(k, Bytes(stored.begin(), stored.end())).second) << "key " << k << " twice";
        return true;
      });
    }
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& [k, s] : model) {
      ASSERT_TRUE(seen.count(k)) << "key " << k << " lost";
      ASSERT_EQ(seen[k], StoredRow(k, s)) << "key " << k;
    }
  }
  // Range reads from random bounds, in both directions, give the model's keys in order.
  void ExpectRanges(std::mt19937_64& rng, uint64_t keySpan);
  void ExpectFound(uint64_t k) {
    auto it = model.find(k);
    auto [row, err] = ph.Find(h(), entry, Key(k), AnyPK);
    if (it == model.end()) {
      EXPECT_EQ(err, ErrNotFound) << "key " << k;
      return;
    }
    ASSERT_FALSE(err) << "key " << k << ": " << err.Message();
    EXPECT_EQ(row, StoredRow(k, it->second)) << "key " << k;
    auto [at, aerr] = ph.FindAt(h(), entry, Key(k), it->second.pk);
    ASSERT_FALSE(aerr) << "key " << k << ": " << aerr.Message();
    EXPECT_EQ(at, row);
  }

  // Behind a pointer: the handle's functions refer to the MemHandle they were made by, so a
  // fresh one for each case is made in place, never assigned over the old.
  std::unique_ptr<test::MemHandle> mem = std::make_unique<test::MemHandle>();
  PrimaryHandler ph{btree::TreeOptions{}};
  uint32_t entry = 0;
  std::map<uint64_t, Stored> model;
};

TEST_F(PrimaryModel, RandomStepsAgreeWithModel) {
  struct Case {
    const char* name;
    uint64_t seed;
    bool oldPages;       // start from pages written one row each
    size_t bigEvery;     // one row in this many is long (0: none)
    size_t bigExtra;     // its length
    uint64_t keySpace;   // keys drawn near both ends of the key space
  } cases[] = {
      {"small rows", 1, false, 0, 0, 3000},
      {"small rows over old pages", 2, true, 0, 0, 3000},
      {"some rows of 4000 bytes", 3, false, 5, 4000, 400},
      {"some rows of 12000 bytes", 4, false, 7, 12000, 400},
      {"some rows of 12000 bytes over old pages", 5, true, 7, 12000, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem = std::make_unique<test::MemHandle>();
    entry = 0;
    model.clear();
    std::mt19937_64 rng(c.seed);
    auto drawKey = [&]() -> uint64_t {
      uint64_t k = rng() % c.keySpace;
      return rng() % 2 ? k : UINT64_MAX - k;
    };
    auto drawExtra = [&]() -> size_t {
      if (c.bigEvery != 0 && rng() % c.bigEvery == 0) return c.bigExtra + rng() % 64;
      return 20 + rng() % 60;
    };
    uint64_t nextPK = 1;
    if (c.oldPages) {
      for (int i = 0; i < 200; i++) {
        uint64_t k = drawKey();
        if (!model.count(k)) PutOneRowPage(k, {nextPK++, 0x5A, drawExtra()});
      }
      ExpectTreeMatches();
    }
    for (int step = 0; step < 3000; step++) {
      SCOPED_TRACE(step);
      const uint64_t k = drawKey();
      auto it = model.find(k);
      const int op = static_cast<int>(rng() % 10);
      if (it == model.end()) {
        Stored s{nextPK++, static_cast<uint8_t>(rng()), drawExtra()};
        Error err = ph.Insert(h(), entry, Key(k), s.pk, Row(k, s.fill, s.extra)).second;
        ASSERT_FALSE(err) << "insert " << k << ": " << err.Message();
        model[k] = s;
      } else if (op < 3) {
        ASSERT_FALSE(ph.Delete(h(), entry, Key(k), it->second.pk)) << "delete " << k;
        model.erase(it);
      } else if (op < 7) {
        // Same key; the row may grow past its slot (a shorter one would keep the slot's
        // length, zero-padded).
        Stored s = it->second;
        s.fill = static_cast<uint8_t>(rng());
        if (rng() % 2) s.extra = std::max(s.extra, drawExtra());
        Error err = ph.Update(h(), entry, Key(k), Row(k, s.fill, s.extra), s.pk);
        ASSERT_FALSE(err) << "update " << k << ": " << err.Message();
        it->second = s;
      } else {
        // A key change, as the router makes it: out under the old key, in under the new one.
        const uint64_t nk = drawKey();
        if (model.count(nk)) continue;
        Stored s = it->second;
        ASSERT_FALSE(ph.Delete(h(), entry, Key(k), s.pk)) << "move " << k;
        Error err = ph.Insert(h(), entry, Key(nk), s.pk, Row(nk, s.fill, s.extra)).second;
        ASSERT_FALSE(err) << "move " << k << " to " << nk << ": " << err.Message();
        model.erase(it);
        model[nk] = s;
        ExpectFound(nk);
      }
      ExpectFound(k);
      if (step % 100 == 0) ExpectTreeMatches();
      if (HasFatalFailure()) return;
    }
    ExpectTreeMatches();
    // Drained to nothing, then filled again.
    while (!model.empty()) {
      auto it = model.begin();
      ASSERT_FALSE(ph.Delete(h(), entry, Key(it->first), it->second.pk)) << it->first;
      model.erase(it);
    }
    ExpectTreeMatches();
    for (uint64_t k : {UINT64_MAX, uint64_t{0}, uint64_t{1}, UINT64_MAX - 1}) {
      Stored s{nextPK++, 1, 30};
      ASSERT_FALSE(ph.Insert(h(), entry, Key(k), s.pk, Row(k, s.fill, s.extra)).second);
      model[k] = s;
    }
    ExpectTreeMatches();
  }
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// Range reads over a tree of many leaves whose rows were partly deleted: a leaf's first
// entry is then above the bound its parent routes by, and the page covering the start of a
// range may sit in the leaf before. Every range, in both directions, reads the model's rows.
TEST_F(PrimaryModel, RangesAfterDeletesAgreeWithModel) {
  // Leaves of four entries, rows of two to a page: many leaves from few rows.
  PrimaryHandler small{btree::TreeOptions{DefaultBTreeFillFactor, 32 + 4 * btree::btPKEntryLen}};
  std::mt19937_64 rng(7);
  uint64_t pk = 1;
  for (uint64_t k = 10; k <= 2000; k += 10) {
    Stored s{pk++, 1, 6000};
    ASSERT_FALSE(small.Insert(h(), entry, Key(k), s.pk, Row(k, s.fill, s.extra)).second);
    model[k] = s;
  }
  for (int i = 0; i < 120; i++) {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    ASSERT_FALSE(small.Delete(h(), entry, Key(it->first), it->second.pk));
    model.erase(it);
  }
  ExpectTreeMatches();
  ASSERT_GT(btree::CheckPrimaryTree(h(), entry).leaves, 4u);
  ExpectRanges(rng, 2100);
}

// A tree of the shape earlier versions left: one-entry inner nodes, an empty leaf under one
// at the right end, the keys above the last entry on that entry's page.
TEST_F(PrimaryModel, RangesOverAnEmptyLeafOfAnEarlierVersion) {
  auto page = [&](std::vector<uint64_t> keys) {
    std::unique_ptr<DataPage> dp = DataPage::New(h());
    for (uint64_t k : keys) {
      model[k] = {k + 1000, 3, 40};
      EXPECT_FALSE(dp->AppendRow(StoredRow(k, model[k])));
    }
    EXPECT_FALSE(dp->Save());
    return dp->PageID();
  };
  auto entryOf = [](uint64_t k, uint32_t pid) {
    Bytes e = Key(k);
    e.resize(btree::btPKEntryLen);
    btree::btSetPID(e, pid);
    return e;
  };
  btree::NodePtr l1 = btree::btNew(h(), true, IndexTypePrimary, btree::btPKEntryLen, 0);
  btree::btInsEntry(*l1, entryOf(10, page({10, 20})), 0);
  btree::btInsEntry(*l1, entryOf(50, page({50, 150, 160})), 1);
  btree::NodePtr empty = btree::btNew(h(), true, IndexTypePrimary, btree::btPKEntryLen, 0);
  l1->info().SetNextPage(empty->pageID());
  empty->info().SetPrePage(l1->pageID());
  btree::NodePtr above1 = btree::btNew(h(), false, IndexTypePrimary, btree::btPKEntryLen, 0);
  btree::btInsEntry(*above1, entryOf(0, l1->pageID()), 0);
  btree::NodePtr aboveEmpty = btree::btNew(h(), false, IndexTypePrimary, btree::btPKEntryLen, 0);
  btree::btInsEntry(*aboveEmpty, entryOf(0, empty->pageID()), 0);
  btree::NodePtr root = btree::btNew(h(), false, IndexTypePrimary, btree::btPKEntryLen, 0);
  btree::btInsEntry(*root, entryOf(100, above1->pageID()), 0);
  btree::btInsEntry(*root, entryOf(0, aboveEmpty->pageID()), 1);
  for (btree::btNode* n : {l1.get(), empty.get(), above1.get(), aboveEmpty.get(), root.get()}) {
    ASSERT_FALSE(btree::btSave(h(), *n));
  }
  entry = root->pageID();
  ExpectTreeMatches();
  std::mt19937_64 rng(8);
  ExpectRanges(rng, 200);
}

void PrimaryModel::ExpectRanges(std::mt19937_64& rng, uint64_t keySpan) {
  for (int i = 0; i < 200; i++) {
    const uint64_t lo = rng() % keySpan;
    const bool bounded = i % 3 != 0;  // else open above
    const uint64_t hi = bounded ? lo + rng() % (keySpan / 4) : 0;
    const bool desc = i % 2 == 1;
    SCOPED_TRACE(testing::Message() << "lo " << lo << " hi " << (bounded ? std::to_string(hi) : "none") << (desc ? " descending" : ""));
    RangeBounds b;
    b.lo = {lo, 0};
    if (bounded) b.hi = KeyID{hi, 0};
    b.descending = desc;
    std::vector<uint64_t> got, want;
    RangeResult r = VisitPrimaryRange(h(), entry, b, [&](KeyID k, ByteView) {
      got.push_back(k.key);
      return Error();
    });
    ASSERT_FALSE(r.err) << r.err.Message();
    for (auto it = model.lower_bound(lo); it != model.end() && (!bounded || it->first < hi); ++it) want.push_back(it->first);
    if (desc) std::reverse(want.begin(), want.end());
    ASSERT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vorn::index
