#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "index/chain_page.h"
#include "index/composite_handler.h"
#include "index/composite_entry_page.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

Bytes K(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}

class CompositeIndexTest : public ::testing::Test {
 protected:
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  CompositeHandler idx;
  uint32_t entry = 0;

  void Put(ByteView key, uint64_t pk) {
    auto [id, err] = idx.Insert(h, entry, key, pk, Bytes{1});
    ASSERT_FALSE(err) << err.Message();
  }
  ChainPage Chain(uint32_t id) { return readChainPage(h, id, 9).first; }
  uint64_t Found(ByteView key) {
    auto [id, found] = idx.Search(h, entry, key, AnyPK);
    return found ? util::LoadBE64(id, 0) : 0;
  }
};

TEST_F(CompositeIndexTest, InsertSearchDeleteOnOnePage) {
  Put(K(30), 3);
  ChainPage c = Chain(entry);
  EXPECT_EQ(c.entryLen, 16u);
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(c.Head().UseSize(), 48u);
  Put(K(10), 1);
  Put(K(20), 2);
  c = Chain(entry);
  ASSERT_EQ(c.count, 3u);
  EXPECT_EQ(c.Head().UseSize(), 80u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(util::LoadBE64(c.Entry(i), 0), 10u * (i + 1));
    EXPECT_EQ(util::LoadBE64(c.Entry(i), 8), i + 1);
  }
  EXPECT_EQ(Found(K(20)), 2u);
  EXPECT_FALSE(idx.Delete(h, entry, K(20), AnyPK));
  c = Chain(entry);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.Head().UseSize(), 64u);
  EXPECT_EQ(util::LoadBE64(c.Entry(1), 0), 30u);
  for (int i = 32 + 32; i < 32 + 48; i++) EXPECT_EQ((*c.buf)[i], 0) << i;
  EXPECT_EQ(idx.Delete(h, entry, K(20), AnyPK), ErrNotFound);
  EXPECT_EQ(idx.Update(h, entry, K(10), Bytes{1}, 1), ErrNotFound);
}

// A full page splits by splicing a page in right after it, so the chain stays in order:
// at the end the new entry opens the page alone, inside the page the entries after it move.
// A page emptied by deletes leaves the chain and is freed.
TEST_F(CompositeIndexTest, FullPageSplitsInOrderAndEmptiedPageIsFreed) {
  for (uint64_t i = 1; i <= 1022; i++) Put(K(i * 2), i);
  ChainPage first = Chain(entry);
  EXPECT_EQ(first.count, 1022u);
  EXPECT_EQ(first.Head().UseSize(), 16384u);
  EXPECT_EQ(first.next, 0u);
  Put(K(5000), 5000);
  first = Chain(entry);
  ASSERT_NE(first.next, 0u);
  const uint32_t tail = first.next;
  EXPECT_EQ(Chain(tail).count, 1u);
  EXPECT_EQ(first.count, 1022u);
  Put(K(3), 9999);  // between keys 2 and 4: everything after it moves to a page spliced in
  first = Chain(entry);
  EXPECT_EQ(first.count, 2u);
  ASSERT_NE(first.next, tail);
  ChainPage mid = Chain(first.next);
  EXPECT_EQ(mid.count, 1021u);
  EXPECT_EQ(mid.next, tail);
  EXPECT_EQ(util::LoadBE64(mid.Entry(0), 0), 4u);
  EXPECT_EQ(util::LoadBE64(first.Entry(1), 8), 9999u);
  EXPECT_EQ(Found(K(5000)), 5000u);
  EXPECT_EQ(Found(K(3)), 9999u);
  EXPECT_EQ(Found(K(2044)), 1022u);
  // Emptying the middle page links the first to the last and frees it.
  const uint32_t midID = first.next;
  for (uint64_t i = 2; i <= 1022; i++) ASSERT_FALSE(idx.Delete(h, entry, K(i * 2), i));
  EXPECT_EQ(Chain(entry).next, tail);
  EXPECT_TRUE(mem.Freed().count(midID));
  // The entry page stays when emptied; the last page follows it.
  ASSERT_FALSE(idx.Delete(h, entry, K(2), AnyPK));
  ASSERT_FALSE(idx.Delete(h, entry, K(3), AnyPK));
  EXPECT_EQ(Chain(entry).count, 0u);
  EXPECT_EQ(Found(K(5000)), 5000u);
  Put(K(1), 1);  // the smallest entry goes to the empty entry page
  EXPECT_EQ(Chain(entry).count, 1u);
  EXPECT_EQ(Chain(tail).count, 1u);
}

// Keys shorter than a word are padded, so they compare by their bytes.
TEST_F(CompositeIndexTest, ShortKeysArePadded) {
  Put(Bytes{0, 5}, 1);
  Put(Bytes{0, 9}, 2);
  EXPECT_EQ(Chain(entry).entryLen, 16u);
  EXPECT_EQ(Found(Bytes{0, 9}), 2u);
  EXPECT_EQ(Found(Bytes{0, 5}), 1u);
  EXPECT_EQ(Found(Bytes{0, 7}), 0u);
  EXPECT_EQ(Found(Bytes{0, 5, 0, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(idx.Delete(h, entry, Bytes{0, 7}, AnyPK), ErrNotFound);
  // Two-word keys: a shorter search key is padded to the key part.
  uint32_t e2 = 0;
  Bytes wide(16, 0);
  wide[0] = 1;
  wide[15] = 3;
  ASSERT_FALSE(idx.Insert(h, e2, wide, 9, {}).second);
  EXPECT_FALSE(idx.Search(h, e2, Bytes{1}, AnyPK).second);
  wide[15] = 0;
  ASSERT_FALSE(idx.Insert(h, e2, Bytes{1}, 8, {}).second);
  auto [id, found] = idx.Search(h, e2, wide, AnyPK);
  ASSERT_TRUE(found);
  EXPECT_EQ(util::LoadBE64(id, 0), 8u);
}

// 12-byte keys (a dynamic field's slot): the last 4 bytes take no part in the order, so
// the entries of one first word come by id whatever those bytes are. A lookup or a delete
// with any id takes the smallest id among the entries with every byte of the key, in both
// forms, also when entries of the same word but other trailing bytes (ids below it) fill
// the pages before it; the walk of a chain of an earlier version does the same on a page.
TEST_F(CompositeIndexTest, AnyIdLookupMatchesTheBytesAfterTheLastWord) {
  auto key12 = [](uint32_t tail) {
    Bytes k(12, 0);
    util::StoreBE64(k, 0, 0x4142434445464748);
    util::StoreBE32(k, 8, tail);
    return k;
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "holding-key form" : "old form");
    CompositeHandler c;
    uint32_t e = 0;
    const IndexHandler& form = held ? c.HoldingKeyForm() : static_cast<const IndexHandler&>(c);
    std::map<uint32_t, std::set<uint64_t>> model;  // trailing bytes -> ids
    // Ids 1..3000: tail 7 takes every tenth id from 2,000 on, tail 1 the rest (some
    // hundred entries a page, so several pages of tail 1 come first).
    for (uint64_t id = 1; id <= 3000; id++) {
      const uint32_t tail = id >= 2000 && id % 10 == 0 ? 7 : 1;
      Bytes k = key12(tail);
      if (held) k.resize(20, 0xAB);  // the row's holding key
      ASSERT_FALSE(form.Insert(h, e, k, id, {}).second);
      model[tail].insert(id);
    }
    ASSERT_GE(CheckCompositeChain(h, e, held).pages, 3u);
    auto anyID = [&](uint32_t tail) -> std::pair<uint64_t, Error> {
      auto [hit, err] = c.FindEntry(h, e, key12(tail), AnyPK, held);
      return {hit.id, err};
    };
    for (uint32_t tail : {1u, 7u}) {
      auto [id, err] = anyID(tail);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(id, *model[tail].begin()) << "tail " << tail;
    }
    EXPECT_EQ(anyID(3).second, ErrNotFound);
    if (!held) {
      auto [id, found] = c.Search(h, e, key12(7), AnyPK);
      ASSERT_TRUE(found);
      EXPECT_EQ(util::LoadBE64(id, 0), 2000u);
      // A delete with any id removes the entry a lookup finds.
      ASSERT_FALSE(c.Delete(h, e, key12(7), AnyPK));
      model[7].erase(2000);
      EXPECT_EQ(anyID(7).first, *model[7].begin());
      EXPECT_EQ(anyID(1).first, 1u);
    }
  }
  // One page of the old form, as the walk over a chain of an earlier version reads it.
  ChainPage p;
  p.id = 2;
  p.buf = std::make_unique<page::PageBuf>();
  p.buf->fill(0);
  p.entryLen = 20;
  composite::CompositeEntryPage page(p);
  ASSERT_FALSE(page.Insert(key12(1), 5));
  ASSERT_FALSE(page.Insert(key12(7), 9));
  ASSERT_FALSE(page.Insert(key12(1), 4));
  const uint32_t at = page.Find(key12(7), AnyPK);
  ASSERT_LT(at, p.count);
  EXPECT_EQ(util::LoadBE64(page.IDAt(at), 0), 9u);
  EXPECT_EQ(page.Find(key12(3), AnyPK), p.count);
}

TEST_F(CompositeIndexTest, DamagedChainGivesErrors) {
  for (uint64_t i = 1; i <= 1100; i++) Put(K(i), i);
  page::PageBuf good = mem.Page(entry);
  struct Case {
    const char* name;
    std::function<void(page::PageBuf&)> damage;
  } cases[] = {
      {"count past page", [](page::PageBuf& b) { util::StoreLE32(b, 24, 2000); }},
      {"entry length 0", [](page::PageBuf& b) { util::StoreLE16(b, 22, 0); }},
      {"not an index page", [](page::PageBuf& b) { b[0] = 2; }},
      {"loop", [&](page::PageBuf& b) { util::StoreLE32(b, 12, entry); }},
  };
  // A handler that knows the chain reads only the pages an operation needs (the entry
  // page for key 1); one that has yet to learn it (after an open) walks the chain to build
  // its directory and meets the damage whatever the key.
  for (const auto& c : cases) {
    mem.Page(entry) = good;
    c.damage(mem.Page(entry));
    if (std::string(c.name) != "loop") {
      EXPECT_TRUE(idx.Find(h, entry, K(1), AnyPK).second.IsCorrupt()) << c.name;
    }
    EXPECT_FALSE(CompositeHandler().Search(h, entry, K(1099), AnyPK).second) << c.name;
    EXPECT_TRUE(CompositeHandler().Delete(h, entry, K(1099), AnyPK).IsCorrupt()) << c.name;
    EXPECT_TRUE(CompositeHandler().Insert(h, entry, K(1), 1, {}).second.IsCorrupt()) << c.name;
  }
}

// Many repeated keys, inserts and exact deletes against a multimap of (key, id) pairs.
TEST(CompositeIndexProperty, AgreesWithMultimap) {
  test::MemHandle mem;
  const HandleDb& h = mem.Handle();
  CompositeHandler idx;
  uint32_t entry = 0;
  std::multimap<uint64_t, uint64_t> oracle;
  std::mt19937_64 rng(11);
  uint64_t nextPk = 1;
  for (int op = 0; op < 6000; op++) {
    uint64_t key = rng() % 300;
    if (rng() % 3 != 0 || oracle.empty()) {
      ASSERT_FALSE(idx.Insert(h, entry, K(key), nextPk, {}).second);
      oracle.emplace(key, nextPk++);
    } else {
      auto it = std::next(oracle.begin(), static_cast<long>(rng() % oracle.size()));
      key = it->first;
      ASSERT_FALSE(idx.Delete(h, entry, K(key), it->second));
      ASSERT_FALSE(idx.Search(h, entry, K(key), it->second).second);
      oracle.erase(it);
    }
    auto [id, found] = idx.Search(h, entry, K(key), AnyPK);
    ASSERT_EQ(found, oracle.count(key) > 0);
    if (found) {
      bool known = false;
      for (auto [a, b] = oracle.equal_range(key); a != b; ++a) known |= a->second == util::LoadBE64(id, 0);
      ASSERT_TRUE(known);
    }
  }
  CompositeHandler reopened;
  for (auto [k, pk] : oracle) ASSERT_TRUE(reopened.Search(h, entry, K(k), pk).second);
  for (auto [k, pk] : oracle) ASSERT_FALSE(reopened.Delete(h, entry, K(k), pk));
  for (uint64_t k = 0; k < 300; k++) EXPECT_FALSE(reopened.Search(h, entry, K(k), AnyPK).second);
}

// A chain link damaged to point into another chain: the walk stops with "corrupt page"
// before it reads the other chain's entries or writes into its page; a link to a page of
// another kind (a time index's chain) likewise. Pages without an owner (older files) pass.
TEST_F(CompositeIndexTest, LinkIntoAnotherChainIsCorrupt) {
  Put(K(1), 1);
  uint32_t other = 0;
  ASSERT_FALSE(idx.Insert(h, other, K(2), 2, Bytes{1}).second);
  const page::PageBuf otherBefore = mem.Page(other);
  util::StoreLE32(mem.Page(entry), 12, other);
  auto [hit, err] = idx.Find(h, entry, K(2), AnyPK);
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_TRUE(idx.Delete(h, entry, K(2), 2).IsCorrupt());
  EXPECT_EQ(mem.Page(other), otherBefore);

  mem.Page(other)[20] = IndexTypeTime;
  std::fill_n(mem.Page(other).begin() + 29, 3, 0);
  mem.Page(other)[21] = 0;
  EXPECT_TRUE(idx.Find(h, entry, K(2), AnyPK).second.IsCorrupt());
  mem.Page(other)[20] = 0;  // neither owner nor kind recorded: an older file's page
  EXPECT_EQ(util::LoadBE64(idx.Find(h, entry, K(2), AnyPK).first, 0), 2u);
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// Keys of 1,600 bytes make pages of 10 entries: hundreds of chain pages. An insert or a
// lookup reads one or two pages, a delete a few, however long the chain, for keys in no
// order; deleting everything frees every page but the entry page.
TEST_F(CompositeIndexTest, OperationsReadAFewPagesOnALongChain) {
  auto key = [](uint64_t v) {
    Bytes b(1600, 0);
    util::StoreBE64(b, 0, v);
    return b;
  };
  constexpr uint64_t n = 3000;
  auto spread = [](uint64_t i) { return i * 7919 % n; };  // every key once, in no order
  int maxInsert = 0, maxFind = 0, maxDelete = 0;
  const int startReads = mem.reads;
  for (uint64_t i = 1; i <= n; i++) {
    const int before = mem.reads;
    Put(key(spread(i)), i);
    maxInsert = std::max(maxInsert, mem.reads - before);
  }
  const double insertReads = static_cast<double>(mem.reads - startReads) / n;
  const uint32_t pages = mem.nextID - 2;
  EXPECT_GE(pages, 300u);
  for (uint64_t i = 1; i <= n; i += 3) {
    for (auto [k, want] : {std::pair{spread(i), i}, std::pair{n + i, uint64_t{0}}}) {
      const int before = mem.reads;
      EXPECT_EQ(Found(key(k)), want);
      maxFind = std::max(maxFind, mem.reads - before);
    }
  }
  for (uint64_t i = 1; i <= n; i++) {
    const int before = mem.reads;
    ASSERT_FALSE(idx.Delete(h, entry, key(spread(i * 13 % n + 1)), i * 13 % n + 1));
    maxDelete = std::max(maxDelete, mem.reads - before);
  }
  // An insert reads its page, and the next when the entry lies past its last one; one that
  // goes to the end of the page before reads that page again, one that splits reads it whole.
  EXPECT_LE(maxInsert, 4);
  EXPECT_LE(insertReads, 2.0);  // pages of 10 entries split often
  EXPECT_LE(maxFind, 2);
  EXPECT_LE(maxDelete, 4);
  EXPECT_EQ(Chain(entry).count, 0u);
  EXPECT_EQ(Chain(entry).next, 0u);
  EXPECT_EQ(mem.Freed().size(), pages - 1);
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// The search within a page starts from an interpolated guess; whatever the keys (spread
// evenly, skewed, runs of one first word, equal keys of many ids), and for entries with a
// holding key behind the id, it finds the place a plain lower bound finds.
TEST(CompositeEntrySearch, AgreesWithALowerBoundWhateverTheKeys) {
  std::mt19937_64 rng(3);
  struct Case {
    const char* name;
    uint32_t entryLen;  // 16: key word and id; 32: two key words, id, holding key
    std::function<uint64_t(uint32_t)> word;  // the first key word of entry i (ascending i)
  } cases[] = {
      {"even", 16, [](uint32_t i) { return uint64_t(i) * 1000003; }},
      {"skewed", 32, [](uint32_t i) { return uint64_t(i) * i * i * i; }},
      {"one word", 32, [](uint32_t) { return uint64_t{7}; }},
      {"runs", 16, [](uint32_t i) { return uint64_t(i / 100) << 40; }},
      {"two far apart", 16, [](uint32_t i) { return i < 300 ? uint64_t(i) : UINT64_MAX - 2000 + i; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainPage p;
    p.buf = std::make_unique<page::PageBuf>();
    p.entryLen = c.entryLen;
    const uint32_t tail = c.entryLen == 32 ? composite::holdingKeyLen : 0, ord = c.entryLen - tail;
    p.count = (page::PageSize - 32) / c.entryLen;
    std::vector<Bytes> ords;  // (key part, id) of each entry, ascending
    for (uint32_t i = 0; i < p.count; i++) {
      auto e = p.Entry(i);
      util::StoreBE64(e, 0, c.word(i));
      if (ord == 24) util::StoreBE64(e, 8, i / 3);  // non-decreasing: the entries stay sorted
      util::StoreBE64(e, ord - 8, i);  // ids ascend with i, so (key, id) ascends
      if (tail != 0) util::StoreBE64(e, ord, rng());
      ords.emplace_back(e.begin(), e.begin() + ord);
    }
    for (int k = 0; k < 2000; k++) {
      Bytes t = ords[rng() % ords.size()];
      switch (k % 4) {
        case 0: break;                                           // an entry itself
        case 1: util::StoreBE64(t, ord - 8, rng()); break;       // between ids
        case 2: util::StoreBE64(t, 0, rng()); break;             // any first word
        default: util::StoreBE64(t, 0, util::LoadBE64(t, 0) + 1); break;
      }
      const uint32_t want = static_cast<uint32_t>(
          std::lower_bound(ords.begin(), ords.end(), t,
                           [](const Bytes& a, const Bytes& b) { return composite::compareEntry(a, b) < 0; }) -
          ords.begin());
      ASSERT_EQ(composite::lowerBoundEntry(p, t), want) << k;
    }
  }
}

}  // namespace
}  // namespace vorn::index
