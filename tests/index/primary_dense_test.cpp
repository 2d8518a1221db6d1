// Dense storage behind the primary index: many rows to a data page, pages in key order,
// the tree mapping key ranges to pages. Every order of arrival fills pages, lookups,
// updates and deletes read only the page covering the key, emptied pages come back, and a
// tree written with one row per page keeps working.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/data_page.h"
#include "index/primary_handler.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"

namespace vorn::index {
namespace {

using datapage::DataPage;

Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

// Row bytes of the demo's shape: the version byte, the 8-byte key, 33 more bytes (42).
Bytes Row(uint64_t key, uint8_t fill = 0xAB, size_t extra = 33) {
  Bytes r = {1};
  Bytes k = Key(key);
  r.insert(r.end(), k.begin(), k.end());
  r.resize(r.size() + extra, fill);
  return r;
}

class DenseTest : public ::testing::Test {
 protected:
  const page::HandleDb& h() { return memp->Handle(); }
  void Put(uint64_t key, uint64_t pk, uint8_t fill = 0xAB) {
    auto [root, err] = ph.Insert(h(), entry, Key(key), pk, Row(key, fill));
    ASSERT_FALSE(err) << err.Message();
    rows[key] = {pk, fill};
  }
  // A row written the way files were written before dense pages: a data page of its own,
  // named by an entry under the row's key.
  void PutOneRowPage(uint64_t key, uint64_t pk) {
    std::unique_ptr<DataPage> dp = DataPage::New(h());
    Bytes stored = Key(pk);
    Bytes r = Row(key);
    stored.insert(stored.end(), r.begin(), r.end());
    ASSERT_FALSE(dp->AppendRow(stored));
    ASSERT_FALSE(dp->Save());
    auto res = btree::BTreePKInsert(entry, Key(key), dp->PageID(), h(), btree::TreeOptions{});
    ASSERT_FALSE(res.err);
    entry = res.root;
    rows[key] = {pk, 0xAB};
  }
  size_t DataPages() { return btree::GetDataPageIDs(h(), entry).size(); }

  // The tree is sound, each page holds only keys its entry covers, and the index holds
  // exactly the rows of the model.
  void ExpectMatchesModel() {
    btree::TreeReport r = btree::CheckPrimaryTree(h(), entry);
    ASSERT_TRUE(r.ok()) << (r.problems.empty() ? r.err.Message() : r.problems[0]);
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    Error err = btree::btWalkLeaves(h(), entry, btree::btPKEntryLen, [&](btree::btNode& leaf) {
      for (uint32_t i = 0; i < leaf.count(); i++) {
        entries.push_back({util::LoadBE64(leaf.entry(i), 0), btree::btPID(leaf.entry(i))});
      }
      return true;
    });
    ASSERT_FALSE(err) << err.Message();
    size_t seen = 0;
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
        seen++;
        return true;
      });
    }
    EXPECT_EQ(seen, rows.size());
    for (const auto& [k, v] : rows) {
      auto [row, ferr] = ph.Find(h(), entry, Key(k), AnyPK);
      ASSERT_FALSE(ferr) << "key " << k << ": " << ferr.Message();
      Bytes want = Key(v.first);
      Bytes r = Row(k, v.second);
      want.insert(want.end(), r.begin(), r.end());
      EXPECT_EQ(row, want) << "key " << k;
    }
  }

  std::unique_ptr<test::MemHandle> memp = std::make_unique<test::MemHandle>();
  PrimaryHandler ph{btree::TreeOptions{}};
  uint32_t entry = 0;
  std::map<uint64_t, std::pair<uint64_t, uint8_t>> rows;  // key -> (pkID, fill byte)
};

// Rows of 50 stored bytes take 54 bytes of a page: 302 to a page.
constexpr size_t kPerPage = (datapage::PageSize - datapage::HdrSize - 1) / 54;

TEST_F(DenseTest, EveryOrderOfArrivalFillsPages) {
  enum Order { kAscending, kDescending, kLate, kRandom };
  struct Case {
    const char* name;
    Order order;
    double within;  // data pages within this many times the pages the rows need
  } cases[] = {
      {"ascending", kAscending, 1.05}, {"descending", kDescending, 1.05},
      {"ascending with 10% late", kLate, 1.2}, {"random", kRandom, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memp = std::make_unique<test::MemHandle>();
    entry = 0;
    rows.clear();
    const uint64_t n = 6000;
    std::vector<uint64_t> keys;
    for (uint64_t i = 1; i <= n; i++) keys.push_back(i * 10);
    std::mt19937_64 rng(42);
    if (c.order == kDescending) std::reverse(keys.begin(), keys.end());
    if (c.order == kRandom) std::shuffle(keys.begin(), keys.end(), rng);
    if (c.order == kLate) {
      // One row in ten arrives up to 400 rows late (more than a page of rows).
      std::vector<std::pair<uint64_t, uint64_t>> arrival;
      for (size_t i = 0; i < keys.size(); i++) arrival.push_back({i * 1000 + (rng() % 10 == 0 ? (1 + rng() % 400) * 1000 + 1 : 0), keys[i]});
      std::sort(arrival.begin(), arrival.end());
      for (size_t i = 0; i < keys.size(); i++) keys[i] = arrival[i].second;
    }
    for (size_t i = 0; i < keys.size(); i++) Put(keys[i], i + 1);
    const size_t need = (n + kPerPage - 1) / kPerPage;
    EXPECT_LE(DataPages(), static_cast<size_t>(need * c.within) + 1);
    ExpectMatchesModel();
  }
}

// Lookups, updates and deletes read the pages of one descent and the covering data page,
// however many rows the table has.
TEST_F(DenseTest, OperationsTouchOnlyTheCoveringPage) {
  // Ids unlike the keys, so that nothing finds a row by taking its id for its key.
  auto id = [](uint64_t k) { return k * 3 + 100000; };
  for (uint64_t k = 1; k <= 20000; k++) Put(k, id(k));
  const int depth = btree::CheckPrimaryTree(h(), entry).depth;
  struct Op {
    const char* name;
    std::function<Error()> run;
  } ops[] = {
      {"find", [&] { return ph.Find(h(), entry, Key(7777), AnyPK).second; }},
      {"find by id", [&] { return ph.Find(h(), entry, Key(7778), id(7778)).second; }},
      {"update", [&] { return ph.Update(h(), entry, Key(12345), Row(12345, 0x11), id(12345)); }},
      {"delete", [&] { return ph.Delete(h(), entry, Key(15000), id(15000)); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    memp->reads = 0;
    ASSERT_FALSE(op.run());
    EXPECT_LE(memp->reads, depth + 3);
  }
  rows[12345].second = 0x11;
  rows.erase(15000);
  ExpectMatchesModel();
}

// A sliding window (insert the newest, delete the oldest) frees emptied pages and keeps
// the pages in use flat.
TEST_F(DenseTest, SlidingWindowFreesEmptiedPages) {
  const uint64_t window = 3000;
  for (uint64_t k = 1; k <= window; k++) Put(k, k);
  const size_t first = (memp->nextID - 2) - memp->Freed().size();
  for (uint64_t k = window + 1; k <= 11 * window; k++) {
    Put(k, k);
    ASSERT_FALSE(ph.Delete(h(), entry, Key(k - window), AnyPK));
    rows.erase(k - window);
    ASSERT_LE((memp->nextID - 2) - memp->Freed().size(), first * 12 / 10 + 1) << "after key " << k;
  }
  ExpectMatchesModel();
}

// A row longer than its slot (a wider schema version) moves instead of being refused.
TEST_F(DenseTest, LongerRowIsPlacedAgain) {
  for (uint64_t k = 1; k <= 400; k++) Put(k, k);
  Bytes longer = Row(200, 0x22, 60);
  ASSERT_FALSE(ph.Update(h(), entry, Key(200), longer, 200));
  Bytes want = Key(200);
  want.insert(want.end(), longer.begin(), longer.end());
  EXPECT_EQ(ph.Find(h(), entry, Key(200), AnyPK).first, want);
  EXPECT_EQ(ph.Update(h(), entry, Key(200), Row(200), 999), ErrNotFound);
  EXPECT_EQ(ph.Update(h(), entry, Key(401), Row(401), 401), ErrNotFound);
  EXPECT_TRUE(btree::CheckPrimaryTree(h(), entry).ok());
  for (uint64_t k : {1, 199, 201, 400}) EXPECT_FALSE(ph.Find(h(), entry, Key(k), k).second) << k;
}

// A long row whose key falls between the rows of a full page of short ones may leave no
// cut of the page where both halves fit: the page then splits in more than two, by insert
// and by an update that grows the row past its slot alike.
TEST_F(DenseTest, LongRowInsideAFullPageSplitsIt) {
  // Rows of 100 stored bytes take 104 bytes of a page: 157 fill one.
  const size_t extra = 100 - 8 - 9;
  const size_t perPage = (datapage::PageSize - datapage::HdrSize - 1) / 104;
  const size_t longExtra = 12000;
  for (bool byUpdate : {false, true}) {
    SCOPED_TRACE(byUpdate ? "update" : "insert");
    memp = std::make_unique<test::MemHandle>();
    entry = 0;
    rows.clear();
    auto put = [&](uint64_t key, uint64_t pk, size_t ex) {
      auto [root, err] = ph.Insert(h(), entry, Key(key), pk, Row(key, 0xAB, ex));
      ASSERT_FALSE(err) << key << ": " << err.Message();
    };
    for (uint64_t i = 1; i <= perPage; i++) put(i * 10, i, extra);
    ASSERT_EQ(DataPages(), 1u);
    const uint64_t mid = perPage / 2 * 10;
    if (byUpdate) {
      Error err = ph.Update(h(), entry, Key(mid), Row(mid, 0x22, longExtra), perPage / 2);
      ASSERT_FALSE(err) << err.Message();
    } else {
      put(mid + 5, 1000, longExtra);
    }
    EXPECT_TRUE(btree::CheckPrimaryTree(h(), entry).ok());
    for (uint64_t i = 1; i <= perPage; i++) {
      auto [row, err] = ph.Find(h(), entry, Key(i * 10), AnyPK);
      ASSERT_FALSE(err) << i * 10 << ": " << err.Message();
      EXPECT_EQ(row.size(), 8 + 9 + (byUpdate && i * 10 == mid ? longExtra : extra)) << i * 10;
    }
    if (!byUpdate) {
      auto [row, err] = ph.Find(h(), entry, Key(mid + 5), 1000);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(row.size(), 8 + 9 + longExtra);
    }
  }
}

// A tree written with one row per page keeps answering, takes new rows onto its pages,
// and agrees with a model through random inserts, updates and deletes.
TEST_F(DenseTest, OneRowPerPageTreesKeepWorking) {
  for (uint64_t k = 10; k <= 3000; k += 10) PutOneRowPage(k, k);
  const size_t old = DataPages();
  ExpectMatchesModel();
  std::mt19937_64 rng(5);
  uint64_t nextPK = 100000;
  for (int op = 0; op < 4000; op++) {
    uint64_t k = rng() % 3100 + 1;
    auto it = rows.find(k);
    if (it == rows.end()) {
      Put(k, nextPK++);
    } else if (rng() % 3 == 0) {
      ASSERT_FALSE(ph.Delete(h(), entry, Key(k), it->second.first)) << k;
      rows.erase(it);
    } else {
      uint8_t fill = static_cast<uint8_t>(rng());
      ASSERT_FALSE(ph.Update(h(), entry, Key(k), Row(k, fill), it->second.first)) << k;
      it->second.second = fill;
    }
  }
  ExpectMatchesModel();
  EXPECT_LE(DataPages(), old);
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// A next page whose slots end exactly at the end of the page (a well-formed image, though
// no append here leaves one) has no room to take rows: a full page before it splits.
// Before, its room came out as a huge number, the move of rows onto it failed and the
// insert was refused as "row too large".
TEST_F(DenseTest, ANextPageFilledToItsLastByteTakesNoRows) {
  for (uint64_t k = 1; k <= kPerPage; k++) Put(k * 10, k);
  ASSERT_EQ(DataPages(), 1u);
  // The next page, written directly: 301 slots of 54 bytes and one of 90, up to the last byte.
  std::unique_ptr<DataPage> np = DataPage::New(h());
  const uint32_t npID = np->PageID();
  ASSERT_FALSE(np->Save());
  page::PageBuf& img = memp->Page(npID);
  const uint64_t base = 100000;
  uint32_t off = datapage::HdrSize, count = 0;
  for (; off < datapage::PageSize; count++) {
    Bytes stored = Key(base + count);
    Bytes r = Row(base + count, 0xAB, count < 301 ? 33 : 69);
    stored.insert(stored.end(), r.begin(), r.end());
    util::StoreLE32(img, off, static_cast<uint32_t>(stored.size()));
    std::copy(stored.begin(), stored.end(), img.begin() + off + 4);
    off += 4 + static_cast<uint32_t>(stored.size());
  }
  ASSERT_EQ(off, datapage::PageSize);
  util::StoreLE32(img, 16, off);
  util::StoreLE32(img, 20, count);
  util::StoreBE64(img, 24, base);
  util::StoreBE64(img, 32, base + count - 1);
  auto res = btree::BTreePKInsert(entry, Key(base), npID, h(), btree::TreeOptions{});
  ASSERT_FALSE(res.err);
  entry = res.root;
  ASSERT_EQ(DataPage::Load(h(), npID).first->DataEnd(), datapage::PageSize);

  Put(15, 9999);
  EXPECT_EQ(DataPages(), 3u);
  ASSERT_TRUE(btree::CheckPrimaryTree(h(), entry).ok());
  for (const auto& [k, v] : rows) EXPECT_FALSE(ph.Find(h(), entry, Key(k), AnyPK).second) << k;
  for (uint64_t i = 0; i < count; i++) EXPECT_FALSE(ph.Find(h(), entry, Key(base + i), AnyPK).second) << base + i;
}

}  // namespace
}  // namespace vorn::index

namespace vorn::index {
namespace {

// A damaged tree whose next entry names the full page itself: moving the page's highest
// rows "to the next page" wrote them into the page and then wrote the page over with the
// rows it kept, so the insert reported success with rows gone. It is damage, reported
// before anything is written.
TEST_F(DenseTest, ANextEntryNamingTheSamePageIsDamage) {
  // Four rows short of full: no room for the long row below, room for short ones to move.
  for (uint64_t k = 1; k <= kPerPage - 4; k++) Put(k * 10, k);
  ASSERT_EQ(DataPages(), 1u);
  const uint32_t page = btree::GetDataPageIDs(h(), entry)[0];
  auto res = btree::BTreePKInsert(entry, Key(100000), page, h(), btree::TreeOptions{});
  ASSERT_FALSE(res.err);
  entry = res.root;
  const int saves = memp->saves;
  auto [root, err] = ph.Insert(h(), entry, Key(15), 9999, Row(15, 0xAB, 240));
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  EXPECT_EQ(memp->saves, saves);
  for (const auto& [k, v] : rows) EXPECT_FALSE(ph.Find(h(), entry, Key(k), AnyPK).second) << "key " << k << " lost";
}

}  // namespace
}  // namespace vorn::index
