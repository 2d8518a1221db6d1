// The composite index's order across its chain: a model test against a set of (key, id)
// pairs with prefix reads both ways, rolled-back statements and reopens, and chains
// written the old way (sorted only within a page), which keep working unconverted.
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

// A store whose state can be taken and put back whole, as a rolled-back statement puts
// pages back: pages added since are gone (reading them fails), pages freed are back.
struct Store {
  std::unique_ptr<test::MemHandle> mem = std::make_unique<test::MemHandle>();
  const HandleDb& h() const { return mem->Handle(); }

  struct Image {
    std::map<uint32_t, page::PageBuf> pages;
    uint32_t nextID = 2;
  };
  Image Take() {
    Image img;
    for (uint32_t id = 2; id < mem->nextID; id++)
      if (mem->Has(id)) img.pages[id] = mem->Page(id);
    img.nextID = mem->nextID;
    return img;
  }
  void PutBack(const Image& img) {
    mem = std::make_unique<test::MemHandle>();
    for (const auto& [id, buf] : img.pages) ASSERT_FALSE(mem->Handle().SavePage(id, buf));
    mem->nextID = img.nextID;
  }
};

// Every entry of the scan, in batches of `batch` resumed after the last one visited.
std::vector<Pair> ScanAll(const CompositeHandler& idx, const HandleDb& h, uint32_t entry, Bytes prefix, bool desc,
                          uint64_t batch, size_t keyBytes) {
  std::vector<Pair> out;
  CompositeScan scan{std::move(prefix), std::nullopt, desc, batch};
  for (int round = 0; round < 100000; round++) {
    size_t before = out.size();
    RangeResult r = idx.VisitPrefix(h, entry, scan, [&](ByteView k, uint64_t id) {
      out.emplace_back(Bytes(k.begin(), k.begin() + static_cast<long>(keyBytes)), id);
      return Error();
    });
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) break;
    if (batch != 0) {
      EXPECT_LE(out.size() - before, batch);
    }
    if (r.done) break;
    if (out.size() == before) {
      ADD_FAILURE() << "a batch that is not done visited nothing";
      break;
    }
    scan.after = out.back();
  }
  return out;
}

// The whole chain, page by page: entries in order across pages, and no empty page but
// the entry page.
void ExpectOrderedChain(const HandleDb& h, uint32_t entry) {
  CompositeChainReport rep = CheckCompositeChain(h, entry);
  EXPECT_FALSE(rep.err) << rep.err.Message();
  EXPECT_TRUE(rep.ordered);
  ChainWalk walk(h, entry, 9, false, IndexTypeCompose);
  Bytes prev;
  for (;;) {
    auto [p, err] = walk.Next();
    ASSERT_FALSE(err) << err.Message();
    if (p.id == 0) break;
    if (p.id != entry) {
      EXPECT_GT(p.count, 0u) << "empty page " << p.id << " left in the chain";
    }
    for (uint32_t i = 0; i < p.count; i++) {
      ByteView e = p.EntryAt(i);
      if (!prev.empty()) {
        ASSERT_LT(composite::compareEntry(prev, e), 0) << "page " << p.id << " entry " << i;
      }
      prev.assign(e.begin(), e.end());
    }
  }
}

// Keys of 1,000 bytes (16 entries a page; hundreds of pages) whose first two bytes pick a
// group for prefix reads; many repeat, under different ids.
Bytes ModelKey(uint64_t v) {
  Bytes k(1000, 0);
  k[0] = static_cast<uint8_t>(v % 4);
  k[1] = static_cast<uint8_t>(v / 4 % 3);
  util::StoreBE64(k, 2, v);
  return k;
}
constexpr size_t kKeyBytes = 10;  // the bytes of a model key that vary

TEST(CompositeOrderModel, AgreesWithASetThroughRollbacksAndReopens) {
  Store st;
  auto idx = std::make_unique<CompositeHandler>();
  uint32_t entry = 0;
  std::set<Pair> model;  // (first kKeyBytes of the key, id): bytewise order is the chain's
  std::mt19937_64 rng(2026);
  uint64_t nextID = 1;
  auto brief = [](ByteView k) { return Bytes(k.begin(), k.begin() + kKeyBytes); };
  auto smallestOf = [&](const Bytes& k) -> std::optional<uint64_t> {
    auto it = model.lower_bound({k, 0});
    if (it == model.end() || it->first != k) return std::nullopt;
    return it->second;
  };
  auto step = [&]() {
    const uint64_t v = rng() % 600;
    const Bytes key = ModelKey(v), b = brief(key);
    const unsigned op = rng() % 100;
    if (op < 55 || model.empty()) {
      auto [got, err] = idx->Insert(st.h(), entry, key, nextID, {});
      ASSERT_FALSE(err) << err.Message();
      model.insert({b, nextID++});
    } else if (op < 75) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      Bytes k = ModelKey(util::LoadBE64(it->first, 2));
      ASSERT_FALSE(idx->Delete(st.h(), entry, k, it->second));
      model.erase(it);
    } else if (op < 85) {
      auto want = smallestOf(b);
      Error err = idx->Delete(st.h(), entry, key, AnyPK);
      if (!want) {
        ASSERT_EQ(err, ErrNotFound);
      } else {
        ASSERT_FALSE(err) << err.Message();
        model.erase({b, *want});
      }
    } else {
      auto want = smallestOf(b);
      auto [id, err] = idx->Find(st.h(), entry, key, AnyPK);
      ASSERT_EQ(!err, want.has_value()) << err.Message();
      if (want) {
        ASSERT_EQ(util::LoadBE64(id, 0), *want);
      }
      const uint64_t other = rng() % nextID;
      auto [id2, err2] = idx->Find(st.h(), entry, key, other);
      ASSERT_EQ(!err2, model.count({b, other}) > 0);
    }
  };
  auto checkScans = [&]() {
    const Bytes prefixes[] = {{}, {1}, {2, 1}, {3, 2, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1}};
    for (const Bytes& prefix : prefixes) {
      std::vector<Pair> want;
      for (const Pair& p : model)
        if (std::equal(prefix.begin(), prefix.end(), p.first.begin())) want.push_back(p);
      for (bool desc : {false, true}) {
        const uint64_t batch = rng() % 3 == 0 ? 0 : 1 + rng() % 40;
        std::vector<Pair> got = ScanAll(*idx, st.h(), entry, prefix, desc, batch, kKeyBytes);
        if (desc) std::reverse(got.begin(), got.end());
        ASSERT_EQ(got, want) << "prefix of " << prefix.size() << " bytes, desc " << desc << ", batch " << batch;
      }
    }
  };
  for (int round = 0; round < 24; round++) {
    for (int i = 0; i < 150; i++) ASSERT_NO_FATAL_FAILURE(step());
    ASSERT_NO_FATAL_FAILURE(checkScans());
    if (round % 3 != 2) {
      // A statement rolled back: pages put back without the handler being told.
      Store::Image img = st.Take();
      std::set<Pair> kept = model;
      const uint64_t keptID = nextID;
      for (int i = 0; i < 60; i++) ASSERT_NO_FATAL_FAILURE(step());
      // A run of neighbouring entries deleted empties pages, which leave the chain.
      auto run = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      for (int i = 0; i < 40 && run != model.end(); i++) {
        ASSERT_FALSE(idx->Delete(st.h(), entry, ModelKey(util::LoadBE64(run->first, 2)), run->second));
        run = model.erase(run);
      }
      st.PutBack(img);
      model = kept;
      nextID = keptID;
      // Single operations or reads meet the stale directory first (either rebuilds it).
      if (round % 2 == 0) {
        ASSERT_NO_FATAL_FAILURE(checkScans());
      }
      for (int i = 0; i < 40; i++) ASSERT_NO_FATAL_FAILURE(step());
    }
    if (round % 5 == 4) idx = std::make_unique<CompositeHandler>();  // reopened
  }
  EXPECT_GT(st.mem->nextID, 100u);
  EXPECT_TRUE(idx->Ordered(st.h(), entry));
  ExpectOrderedChain(st.h(), entry);
  // Everything deleted: only the entry page is left.
  for (const auto& [b, id] : std::set<Pair>(model)) {
    ASSERT_FALSE(idx->Delete(st.h(), entry, ModelKey(util::LoadBE64(b, 2)), id));
  }
  ExpectOrderedChain(st.h(), entry);
  EXPECT_TRUE(ScanAll(*idx, st.h(), entry, {}, true, 5, kKeyBytes).empty());
  EXPECT_EQ(readChainPage(st.h(), entry, 9).first.next, 0u);
}

Bytes K(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}

// A chain as earlier versions wrote it: pages sorted within, not across; equal keys with
// the later id first. owner false: pages without owners (older still).
uint32_t OldChain(const HandleDb& h, const std::vector<std::vector<std::pair<uint64_t, uint64_t>>>& pages,
                  bool owner = true) {
  uint32_t entry = 0, last = 0;
  for (const auto& entries : pages) {
    Bytes first = composite::makeEntry(K(entries[0].first), entries[0].second, 16);
    auto [id, err] = writeToNewIndexPage(h, entry, first, last, IndexTypeCompose);
    EXPECT_FALSE(err);
    auto [p, rerr] = readChainPage(h, id, 9);
    EXPECT_FALSE(rerr);
    for (size_t i = 1; i < entries.size(); i++) {
      EXPECT_FALSE(composite::CompositeEntryPage(p).Insert(K(entries[i].first), entries[i].second));
    }
    if (!owner) SetChainOwner(*p.buf, 0);
    EXPECT_FALSE(p.Save(h));
    last = id;
  }
  return entry;
}

TEST(CompositeOldChain, UnorderedChainKeepsTheWalkAndIsNotConverted) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pages;
    bool owner;
    bool ordered;
  } cases[] = {
      {"pages out of order", {{{50, 1}, {60, 2}, {70, 3}}, {{10, 4}, {20, 5}, {80, 6}}}, true, false},
      {"equal keys, later id first", {{{10, 1}, {60, 2}, {60, 3}}, {{70, 4}}}, true, false},
      {"no owners, in order", {{{10, 1}, {20, 2}}, {{30, 3}}}, false, false},
      {"written in order", {{{10, 1}, {20, 2}}, {{30, 3}, {40, 4}}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemHandle mem;
    const HandleDb& h = mem.Handle();
    uint32_t entry = OldChain(h, c.pages, c.owner);
    std::set<std::pair<uint64_t, uint64_t>> model;
    for (const auto& pg : c.pages)
      for (auto e : pg) model.insert(e);
    CompositeHandler idx;
    EXPECT_EQ(idx.Ordered(h, entry), c.ordered);
    // The checker accepts the old chain and tells whether it is in order across pages.
    CompositeChainReport rep = CheckCompositeChain(h, entry);
    EXPECT_FALSE(rep.err) << rep.err.Message();
    EXPECT_EQ(rep.ordered, c.ordered || !c.owner);
    EXPECT_EQ(rep.pages, c.pages.size());
    for (auto [k, id] : model) {
      auto [got, err] = idx.Find(h, entry, K(k), id);
      ASSERT_FALSE(err) << k;
      EXPECT_EQ(util::LoadBE64(got, 0), id);
    }
    EXPECT_EQ(idx.Find(h, entry, K(55), AnyPK).second, ErrNotFound);
    // Inserts and deletes work; the old pages keep their entries where they were.
    auto idsOfEntryPage = [&] {
      std::vector<uint64_t> ids;
      ChainPage p = readChainPage(h, entry, 9).first;
      for (uint32_t i = 0; i < p.count; i++) ids.push_back(util::LoadBE64(p.EntryAt(i), 8));
      return ids;
    };
    const std::vector<uint64_t> oldIDs = idsOfEntryPage();
    for (uint64_t k : {5u, 65u, 90u}) {
      ASSERT_FALSE(idx.Insert(h, entry, K(k), 100 + k, {}).second);
      model.insert({k, 100 + k});
    }
    if (!c.ordered) {
      std::vector<uint64_t> kept;
      for (uint64_t id : idsOfEntryPage())
        if (std::find(oldIDs.begin(), oldIDs.end(), id) != oldIDs.end()) kept.push_back(id);
      EXPECT_EQ(kept, oldIDs);
    }
    ASSERT_FALSE(idx.Delete(h, entry, K(c.pages[1][0].first), c.pages[1][0].second));
    model.erase(c.pages[1][0]);
    EXPECT_EQ(idx.Ordered(h, entry), c.ordered);
    for (bool desc : {false, true}) {
      for (uint64_t batch : {0u, 2u}) {
        std::vector<Pair> got = ScanAll(idx, h, entry, {}, desc, batch, 8);
        std::vector<Pair> want;
        for (auto [k, id] : model) want.emplace_back(K(k), id);
        if (desc) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << "desc " << desc << " batch " << batch;
      }
    }
    CompositeHandler reopened;
    for (auto [k, id] : model) EXPECT_FALSE(reopened.Find(h, entry, K(k), id).second) << k;
  }
}

// Entries out of key order within a page are damage in a chain of any version.
TEST(CompositeOldChain, CheckerFindsEntriesOutOfOrderWithinAPage) {
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  uint32_t entry = OldChain(h, {{{10, 1}, {20, 2}, {30, 3}}, {{40, 4}}});
  EXPECT_FALSE(CheckCompositeChain(h, entry).err);
  util::StoreBE64(mem.Page(entry), 32 + 16, 99);  // the second entry's key
  CompositeChainReport rep = CheckCompositeChain(h, entry);
  EXPECT_TRUE(rep.err.IsCorrupt()) << rep.err.Message();
}

}  // namespace
}  // namespace vorn::index
