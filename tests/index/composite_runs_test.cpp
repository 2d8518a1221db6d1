// Insert runs of composite chains of the holding-key form: each page keeps a short sorted
// run of new entries behind its main run, merged into it every so many inserts and before
// a split. A model test against a map through runs that fill, merge and split, deletes from
// both runs, rolled-back statements and reopens; damaged run lengths; pages written before
// runs existed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

using Pair = std::pair<Bytes, uint64_t>;

// Keys of 120 bytes (136-byte entries, 120 a page: runs fill and merge on pages that still
// have room, and pages split often), the first byte a group for prefix reads.
constexpr size_t kKeyPart = 120, kKeyBytes = 9, kEntryLen = kKeyPart + 16;
Bytes RunKey(uint64_t v) {
  Bytes k(kKeyPart, 0);
  k[0] = static_cast<uint8_t>(v % 3);
  util::StoreBE64(k, 1, v * 0x9E3779B97F4A7C15ull);  // no order
  return k;
}
Bytes Brief(ByteView k) { return Bytes(k.begin(), k.begin() + kKeyBytes); }
Bytes HoldingKey(uint64_t id) { return util::EncodeBE64(id * 7 + 3); }
Bytes Held(ByteView key, uint64_t id) {
  Bytes k(key.begin(), key.end());
  const Bytes hk = HoldingKey(id);
  k.insert(k.end(), hk.begin(), hk.end());
  return k;
}

uint32_t RunOf(const HandleDb& h, uint32_t id) { return util::LoadLE32(readChainPage(h, id, 24).first.Image(), 8); }

// A store whose pages can be taken and put back whole, as a rolled-back statement does.
struct Store {
  std::unique_ptr<test::MemHandle> mem = std::make_unique<test::MemHandle>();
  const HandleDb& h() const { return mem->Handle(); }
  std::pair<std::map<uint32_t, page::PageBuf>, uint32_t> Take() {
    std::map<uint32_t, page::PageBuf> pages;
    for (uint32_t id = 2; id < mem->nextID; id++)
      if (mem->Has(id)) pages[id] = mem->Page(id);
    return {pages, mem->nextID};
  }
  void PutBack(const std::pair<std::map<uint32_t, page::PageBuf>, uint32_t>& img) {
    mem = std::make_unique<test::MemHandle>();
    for (const auto& [id, buf] : img.first) ASSERT_FALSE(mem->Handle().SavePage(id, buf));
    mem->nextID = img.second;
  }
};

// Every (key, id) of a prefix read in batches, the holding keys checked on the way.
std::vector<Pair> ScanHeld(const CompositeHandler& idx, const HandleDb& h, uint32_t entry, Bytes prefix, bool desc,
                           uint64_t batch) {
  std::vector<Pair> out;
  CompositeScan scan{std::move(prefix), std::nullopt, desc, batch, true};
  for (int round = 0; round < 100000; round++) {
    const size_t before = out.size();
    RangeResult r = idx.VisitPrefix(h, entry, scan, [&](ByteView k, uint64_t id, ByteView hk) {
      EXPECT_EQ(Bytes(hk.begin(), hk.end()), HoldingKey(id));
      out.emplace_back(Brief(k), id);
      return Error();
    });
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err || r.done) break;
    if (out.size() == before) {
      ADD_FAILURE() << "a batch that is not done visited nothing";
      break;
    }
    scan.after = std::make_pair(RunKey(0), out.back().second);
    std::copy(out.back().first.begin(), out.back().first.end(), scan.after->first.begin());
  }
  return out;
}

// The chain passes the check, in order, and holds n entries; returns the longest insert
// run met.
uint32_t ExpectGoodChain(const HandleDb& h, uint32_t entry, size_t n) {
  CompositeChainReport rep = CheckCompositeChain(h, entry, true);
  EXPECT_FALSE(rep.err) << rep.err.Message();
  EXPECT_TRUE(rep.ordered);
  EXPECT_EQ(rep.entries, n);
  uint32_t longest = 0;
  ChainWalk walk(h, entry, 24, false, IndexTypeCompose);
  for (;;) {
    auto [p, err] = walk.Next();
    EXPECT_FALSE(err) << err.Message();
    if (err || p.id == 0) break;
    const uint32_t run = util::LoadLE32(p.Image(), 8);
    EXPECT_LE(run, composite::insertRunMerge);
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(CompositeRunsModel, AgreesWithAMapThroughMergesSplitsRollbacksAndReopens) {
  Store st;
  auto idx = std::make_unique<CompositeHandler>();
  auto held = [&]() -> const IndexHandler& { return idx->HoldingKeyForm(); };
  uint32_t entry = 0;
  std::set<Pair> model;
  std::mt19937_64 rng(77);
  uint64_t nextID = 1;
  uint32_t longestRun = 0;
  auto keyOf = [&](const Pair& p) {
    Bytes k = RunKey(0);
    std::copy(p.first.begin(), p.first.end(), k.begin());
    return k;
  };
  auto smallestOf = [&](const Bytes& b) -> std::optional<uint64_t> {
    auto it = model.lower_bound({b, 0});
    if (it == model.end() || it->first != b) return std::nullopt;
    return it->second;
  };
  auto step = [&]() {
    const uint64_t v = rng() % 1500;  // repeats: equal keys under several ids
    const Bytes key = RunKey(v), b = Brief(key);
    const unsigned op = rng() % 100;
    if (op < 60 || model.empty()) {
      const uint64_t id = nextID++;
      auto [got, err] = held().Insert(st.h(), entry, Held(key, id), id, {});
      ASSERT_FALSE(err) << err.Message();
      model.insert({b, id});
    } else if (op < 80) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      ASSERT_FALSE(held().Delete(st.h(), entry, Held(keyOf(*it), it->second), it->second));
      model.erase(it);
    } else {
      auto want = smallestOf(b);
      auto [hit, err] = idx->FindEntry(st.h(), entry, key, AnyPK, true);
      ASSERT_EQ(!err, want.has_value()) << err.Message();
      if (want) {
        ASSERT_EQ(hit.id, *want);
        ASSERT_EQ(hit.holdingKey, HoldingKey(*want));
      }
      const uint64_t other = rng() % nextID;
      auto [id2, err2] = held().Find(st.h(), entry, Held(key, other), other);
      ASSERT_EQ(!err2, model.count({b, other}) > 0);
    }
  };
  auto checkAll = [&]() {
    longestRun = std::max(longestRun, ExpectGoodChain(st.h(), entry, model.size()));
    for (const Bytes& prefix : {Bytes{}, Bytes{1}, Bytes{2, 0x9E}}) {
      std::vector<Pair> want;
      for (const Pair& p : model)
        if (std::equal(prefix.begin(), prefix.end(), p.first.begin())) want.push_back(p);
      for (bool desc : {false, true}) {
        const uint64_t batch = rng() % 3 == 0 ? 0 : 1 + rng() % 50;
        std::vector<Pair> got = ScanHeld(*idx, st.h(), entry, prefix, desc, batch);
        if (desc) std::reverse(got.begin(), got.end());
        ASSERT_EQ(got, want) << "prefix of " << prefix.size() << " bytes, desc " << desc << ", batch " << batch;
      }
    }
  };
  for (int round = 0; round < 16; round++) {
    for (int i = 0; i < 250; i++) ASSERT_NO_FATAL_FAILURE(step());
    ASSERT_NO_FATAL_FAILURE(checkAll());
    if (round % 3 == 1) {
      // A statement rolled back after it merged runs and split pages.
      auto img = st.Take();
      const std::set<Pair> kept = model;
      const uint64_t keptID = nextID;
      for (int i = 0; i < 120; i++) ASSERT_NO_FATAL_FAILURE(step());
      st.PutBack(img);
      model = kept;
      nextID = keptID;
      ASSERT_NO_FATAL_FAILURE(checkAll());
    }
    if (round % 4 == 3) idx = std::make_unique<CompositeHandler>();  // reopened
  }
  EXPECT_GT(st.mem->nextID, 15u) << "pages split";
  EXPECT_GT(longestRun, 8u) << "runs were kept";
  // Everything deleted, from both runs: only the entry page is left, empty.
  for (const Pair& p : std::set<Pair>(model)) ASSERT_FALSE(held().Delete(st.h(), entry, Held(keyOf(p), p.second), p.second));
  ExpectGoodChain(st.h(), entry, 0);
  EXPECT_EQ(readChainPage(st.h(), entry, 24).first.next, 0u);
}

// A held chain of one page written as earlier versions of this form wrote it: sorted, no
// run recorded.
uint32_t SortedPage(const HandleDb& h, uint32_t n) {
  std::vector<Bytes> entries;
  for (uint64_t id = 1; id <= n; id++) {
    Bytes e = composite::makeEntry(RunKey(id * 2), id, kEntryLen - 8);
    const Bytes hk = HoldingKey(id);
    e.insert(e.end(), hk.begin(), hk.end());
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Bytes& a, const Bytes& b) { return composite::compareEntry(ByteView(a).first(kEntryLen - 8), ByteView(b).first(kEntryLen - 8)) < 0; });
  uint32_t entry = 0;
  EXPECT_FALSE(writeToNewIndexPage(h, entry, entries[0], 0, IndexTypeCompose).second);
  auto [p, err] = readChainPage(h, entry, 24);
  EXPECT_FALSE(err);
  for (size_t i = 1; i < entries.size(); i++) EXPECT_FALSE(insertEntryAt(h, p, static_cast<uint32_t>(i), entries[i]));
  return entry;
}

TEST(CompositeRuns, PageWithoutARunIsReadAndWritten) {
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  CompositeHandler idx;
  uint32_t entry = SortedPage(h, 50);
  EXPECT_EQ(RunOf(h, entry), 0u);
  // Keys between the page's: into the run, merged once, then a new run; every entry found.
  for (uint64_t id = 51; id <= 120; id++) {
    ASSERT_FALSE(idx.HoldingKeyForm().Insert(h, entry, Held(RunKey((id - 50) * 2 + 1), id), id, {}).second);
  }
  EXPECT_EQ(readChainPage(h, entry, 24).first.next, 0u) << "one page";
  EXPECT_LE(RunOf(h, entry), 70u - composite::insertRunMerge - 1);
  for (uint64_t id = 1; id <= 120; id++) {
    const Bytes key = RunKey(id <= 50 ? id * 2 : (id - 50) * 2 + 1);
    auto [hit, err] = idx.FindEntry(h, entry, key, id, true);
    ASSERT_FALSE(err) << id << ": " << err.Message();
    EXPECT_EQ(hit.holdingKey, HoldingKey(id));
  }
  ExpectGoodChain(h, entry, 120);
  EXPECT_EQ(ScanHeld(idx, h, entry, {}, false, 0).size(), 120u);
}

TEST(CompositeRuns, DamagedRunLengthIsCorrupt) {
  struct Case {
    const char* name;
    uint32_t run;  // written into the page's run field
    bool check;    // found by the chain check (a length that fits but breaks the order)
  } cases[] = {
      {"past the count", 41, false},
      {"past the longest run", composite::insertRunMax + 1, false},
      {"huge", 0xFFFFFFFF, false},
      {"main run out of order", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const HandleDb& h = mem.Handle();
    uint32_t entry = 0;
    {
      CompositeHandler idx;
      std::mt19937_64 rng(5);
      for (uint64_t id = 1; id <= 40; id++) {
        ASSERT_FALSE(idx.HoldingKeyForm().Insert(h, entry, Held(RunKey(rng() % 1000), id), id, {}).second);
      }
    }
    ASSERT_EQ(readChainPage(h, entry, 24).first.count, 40u);
    ASSERT_GT(RunOf(h, entry), 0u);
    util::StoreLE32(mem.Page(entry), 8, c.run);
    CompositeHandler idx;  // as after a reopen
    CompositeChainReport rep = CheckCompositeChain(h, entry, true);
    ASSERT_TRUE(rep.err) << "the check passed";
    EXPECT_NE(rep.err.Message().find("corrupt page " + std::to_string(entry)), std::string::npos) << rep.err.Message();
    if (c.check) continue;
    EXPECT_NE(rep.err.Message().find("insert run"), std::string::npos) << rep.err.Message();
    auto [hit, ferr] = idx.FindEntry(h, entry, RunKey(1), AnyPK, true);
    EXPECT_TRUE(ferr.IsCorrupt()) << ferr.Message();
    EXPECT_TRUE(idx.HoldingKeyForm().Insert(h, entry, Held(RunKey(3), 99), 99, {}).second.IsCorrupt());
    EXPECT_TRUE(idx.HoldingKeyForm().Delete(h, entry, Held(RunKey(3), 99), 99).IsCorrupt());
    for (bool desc : {false, true}) {
      CompositeScan scan{{}, std::nullopt, desc, 0, true};
      RangeResult r = idx.VisitPrefix(h, entry, scan, [](ByteView, uint64_t, ByteView) { return Error(); });
      EXPECT_TRUE(r.err.IsCorrupt()) << desc << ": " << r.err.Message();
    }
  }
}

}  // namespace
}  // namespace vorn::index
