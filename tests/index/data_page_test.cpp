#include "index/data_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "common/byte_order.h"
#include "storage/page_store.h"
#include "tests/support/fault_fs.h"
#include "tests/support/mem_handle.h"
#include "tests/support/scale.h"

namespace vorn::datapage {
namespace {

Bytes Key(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}

// A stored row: pk, version byte 1, an 8-byte field, then `extra` filler bytes.
Bytes Row(uint64_t pk, uint64_t field, size_t extra = 0, uint8_t fill = 0xAB) {
  Bytes b(17 + extra, fill);
  util::StoreBE64(b, 0, pk);
  b[8] = 1;
  util::StoreBE64(b, 9, field);
  return b;
}

class DataPageTest : public ::testing::Test {
 protected:
  test::MemHandle mem;
  const page::HandleDb& h = mem.Handle();

  std::unique_ptr<DataPage> Reload(uint32_t id) {
    auto [p, err] = DataPage::Load(h, id);
    EXPECT_FALSE(err) << err.Message();
    return std::move(p);
  }
};

TEST_F(DataPageTest, NewPageSavedIsEmptyAndWellFormed) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->Save());
  auto& img = mem.Page(p->PageID());
  EXPECT_EQ(img[0], 2);
  EXPECT_EQ(util::LoadLE32(img, 4), p->PageID());
  EXPECT_EQ(util::LoadLE32(img, 16), 40u);
  EXPECT_EQ(util::LoadLE32(img, 20), 0u);
  auto q = Reload(p->PageID());
  EXPECT_TRUE(q->AllDeleted());
  EXPECT_FALSE(q->FindRow(DataPage::RowKey::ByPK(Key(1))).second);
  EXPECT_FALSE(q->FindRow(DataPage::RowKey::ByField(Key(1), 9)).second);
  EXPECT_EQ(q->DeleteRow(DataPage::RowKey::ByPK(Key(1))), errNotFound);
}

TEST_F(DataPageTest, BoundsFollowAppendsNotDeletes) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(5, 50)));
  EXPECT_EQ(p->MinPK(), 5u);
  EXPECT_EQ(p->MaxPK(), 5u);
  ASSERT_FALSE(p->AppendRow(Row(3, 30)));
  ASSERT_FALSE(p->AppendRow(Row(9, 90)));
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(Key(9))));
  ASSERT_FALSE(p->Save());
  auto q = Reload(p->PageID());
  EXPECT_EQ(q->MinPK(), 3u);
  EXPECT_EQ(q->MaxPK(), 9u);
  EXPECT_EQ(util::LoadBE64(q->Image(), 24), 3u);
  EXPECT_EQ(util::LoadBE64(q->Image(), 32), 9u);
  EXPECT_EQ(q->Count(), 3u);
}

TEST_F(DataPageTest, DeleteIsFinalAndKeepsSlotCount) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 10)));
  ASSERT_FALSE(p->AppendRow(Row(2, 20)));
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(Key(1))));
  EXPECT_EQ(p->DeleteRow(DataPage::RowKey::ByPK(Key(1))), errNotFound);
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByPK(Key(1))).second);
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_FALSE(p->AllDeleted());
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByField(Key(20), 9)));
  EXPECT_TRUE(p->AllDeleted());
  EXPECT_EQ(p->UpdateRow(DataPage::RowKey::ByField(Key(20), 9), Row(2, 20)), errNotFound);
}

// Whether a page still holds a live row, after every delete of every order rows can go
// in, against a count of the rows left (and a page opened afresh, which walks from the
// first slot).
TEST_F(DataPageTest, AllDeletedAfterDeletesInAnyOrder) {
  constexpr int kRows = 40;
  std::vector<int> forward(kRows);
  for (int i = 0; i < kRows; i++) forward[i] = i;
  std::vector<int> backward(forward.rbegin(), forward.rend());
  std::vector<int> shuffled = forward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<int> middleOut;
  for (int i = 0; i < kRows / 2; i++) {
    middleOut.push_back(kRows / 2 + i);
    middleOut.push_back(kRows / 2 - 1 - i);
  }
  for (const std::vector<int>& order : {forward, backward, shuffled, middleOut}) {
    auto p = DataPage::New(h);
    // Rows of two lengths, so the slots do not share one stride.
    for (int i = 0; i < kRows; i++) ASSERT_FALSE(p->AppendRow(Row(i + 1, i * 10, i % 3 == 0 ? 9 : 0)));
    ASSERT_FALSE(p->Save());
    int left = kRows;
    for (int i : order) {
      ASSERT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(Key(i + 1))));
      left--;
      ASSERT_EQ(p->AllDeleted(), left == 0) << "after deleting row " << i << " with " << left << " left";
      ASSERT_FALSE(p->Save());
      ASSERT_EQ(Reload(p->PageID())->AllDeleted(), left == 0);
    }
  }
}

// Keys need not ascend in slot order: a page whose keys do not is walked.
TEST_F(DataPageTest, RowsInAnyOrderAreFound) {
  auto p = DataPage::New(h);
  for (uint64_t pk : {1, 7, 4}) ASSERT_FALSE(p->AppendRow(Row(pk, pk * 10)));
  const Bytes k4 = Key(4), k44 = Key(44);
  EXPECT_TRUE(p->FindRow(DataPage::RowKey::ByPK(k4)).second);
  EXPECT_FALSE(p->UpdateRow(DataPage::RowKey::ByPK(k4), Row(4, 44)));
  auto [row, found] = p->FindRow(DataPage::RowKey::ByField(k44, 9));
  ASSERT_TRUE(found);
  EXPECT_EQ(util::LoadBE64(row, 0), 4u);
  // Both keys given: both must match.
  EXPECT_TRUE(p->FindRow({k4, k44, 9}).second);
  EXPECT_FALSE(p->FindRow({Key(1), k44, 9}).second);
  EXPECT_FALSE(p->DeleteRow(DataPage::RowKey::ByPK(k4)));
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByField(k44, 9)).second);
}

TEST_F(DataPageTest, UpdateInPlaceShorterPadsLongerRefused) {
  auto p = DataPage::New(h);
  Bytes old = Row(1, 10, 13);  // 30 bytes
  ASSERT_EQ(old.size(), 30u);
  ASSERT_FALSE(p->AppendRow(old));
  ASSERT_FALSE(p->Save());
  int saves = mem.saves;
  ASSERT_FALSE(p->UpdateRow(DataPage::RowKey::ByPK(Key(1)), Row(1, 11, 3)));  // 20 bytes
  EXPECT_EQ(mem.saves, saves + 1);
  auto q = Reload(p->PageID());
  auto [row, found] = q->FindRow(DataPage::RowKey::ByPK(Key(1)));
  ASSERT_TRUE(found);
  ASSERT_EQ(row.size(), 30u);
  EXPECT_EQ(util::LoadBE64(row, 9), 11u);
  for (size_t i = 20; i < 30; i++) EXPECT_EQ(row[i], 0) << i;

  Bytes before(q->Image().begin(), q->Image().end());
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByPK(Key(1)), Row(1, 12, 14)), errRowTooLarge);  // 31 bytes
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByField(Key(11), 9), Row(1, 12, 14)), errRowTooLarge);
  EXPECT_EQ(q->UpdateRow(DataPage::RowKey::ByPK(Key(2)), Row(2, 1)), errNotFound);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), q->Image().begin()));
}

TEST_F(DataPageTest, RoomCheckAtPageEnd) {
  auto p = DataPage::New(h);
  EXPECT_FALSE(p->IsFull(PageSize - 40 - 4 - 1));
  EXPECT_TRUE(p->IsFull(PageSize - 40 - 4));
  EXPECT_EQ(p->AppendRow(Bytes(PageSize - 40 - 4, 1)), errRowTooLarge);
  EXPECT_EQ(p->Count(), 0u);
  EXPECT_FALSE(p->AppendRow(Bytes(MaxStoredRow, 1)));
  // A full page refuses further rows instead of writing past its end.
  EXPECT_EQ(p->AppendRow(Bytes(8, 2)), errRowTooLarge);
  EXPECT_EQ(p->Count(), 1u);
}

TEST_F(DataPageTest, IndexKeyOfExactSizeRowAndShortKeys) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 77)));      // exactly 17 bytes
  ASSERT_FALSE(p->AppendRow(Bytes{1, 2, 3}));  // too short for any key: skipped
  EXPECT_TRUE(p->FindRow(DataPage::RowKey::ByField(Key(77), 9)).second);
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByField(Key(77), 10)).second);
  Bytes shortKey{0, 0, 0};
  EXPECT_FALSE(p->FindRow(DataPage::RowKey::ByPK(shortKey)).second);
  EXPECT_EQ(p->DeleteRow(DataPage::RowKey::ByField(shortKey, 9)), errNotFound);
  EXPECT_EQ(p->UpdateRow(DataPage::RowKey::ByPK(shortKey), Row(1, 1)), errNotFound);
}

// Pages read from disk are checked before any slot is walked.
TEST_F(DataPageTest, LoadRejectsMalformedPages) {
  auto p = DataPage::New(h);
  ASSERT_FALSE(p->AppendRow(Row(1, 10)));
  ASSERT_FALSE(p->AppendRow(Row(2, 20)));
  ASSERT_FALSE(p->Save());
  const uint32_t id = p->PageID();
  page::PageBuf good = mem.Page(id);
  struct Case {
    const char* name;
    std::function<void(page::PageBuf&)> damage;
  } cases[] = {
      {"kind byte", [](page::PageBuf& b) { b[0] = 5; }},
      {"another page's id (a misdirected write)", [id](page::PageBuf& b) { util::StoreLE32(b, 4, id + 1); }},
      {"data end past page", [](page::PageBuf& b) { util::StoreLE32(b, 16, PageSize + 1); }},
      {"data end below header", [](page::PageBuf& b) { util::StoreLE32(b, 16, 12); }},
      {"huge count", [](page::PageBuf& b) { util::StoreLE32(b, 20, 0xFFFFFFFF); }},
      {"count one too many", [](page::PageBuf& b) { util::StoreLE32(b, 20, 3); }},
      {"slot past data end", [](page::PageBuf& b) { util::StoreLE32(b, 40, 0x7FFFFFF0); }},
      {"slots short of data end", [](page::PageBuf& b) { util::StoreLE32(b, 16, 40 + 21 + 21 + 4); }},
  };
  for (const auto& c : cases) {
    mem.Page(id) = good;
    c.damage(mem.Page(id));
    auto [q, err] = DataPage::Load(h, id);
    EXPECT_TRUE(err.IsCorrupt()) << c.name;
    EXPECT_EQ(q, nullptr) << c.name;
  }
  mem.Page(id) = good;
  mem.failReads.insert(id);
  auto [q, err] = DataPage::Load(h, id);
  EXPECT_EQ(err.Errno(), EIO);
  EXPECT_FALSE(err.IsCorrupt());
}

// ---- The search aid against the walk ------------------------------------------------------

// Asks the page for every key it holds, the gaps beside them and both ends, by field and
// by primary key, and for each row by both keys, and fails where the aided search answers
// other than the walk.
void ExpectSearchAsWalk(const DataPage& p, const std::vector<std::pair<uint64_t, uint64_t>>& rows,
                        const std::string& where) {
  std::set<uint64_t> probes = {0, 1, ~uint64_t{0}};
  std::vector<DataPage::RowKey> asks;
  std::vector<Bytes> keys;  // the bytes the asks refer to
  keys.reserve(8 * rows.size() + 8);
  for (const auto& [pk, field] : rows) {
    probes.insert({field - 1, field, field + 1, pk - 1, pk, pk + 1});
    keys.push_back(Key(pk));
    keys.push_back(Key(field));
    asks.push_back({keys[keys.size() - 2], keys.back(), 9});
  }
  for (uint64_t k : probes) {
    keys.push_back(Key(k));
    asks.push_back(DataPage::RowKey::ByField(keys.back(), 9));
    asks.push_back(DataPage::RowKey::ByPK(keys.back()));
  }
  // The caller's bound on the fields steers the search only: the true one, none, and wrong
  // ones on either side must all give the walk's answer.
  uint64_t top = 0;
  for (const auto& r : rows) top = std::max(top, r.second);
  const std::optional<uint64_t> highs[] = {std::nullopt, top, top + 1, top / 2, 0, ~uint64_t{0}};
  // The end rows by field: where the page offers them, every live row whose field's first
  // `width` bytes are the lowest (first) or highest (last) of the page, from that end in.
  std::vector<Bytes> live;
  p.ForEachRow([&](ByteView row) {
    live.emplace_back(row.begin(), row.end());
    return true;
  });
  for (const bool last : {false, true}) {
    for (const uint32_t width : {8u, 3u}) {
      std::vector<Bytes> got;
      if (!p.VisitFieldEdge(last, width, [&](ByteView row) { got.emplace_back(row.begin(), row.end()); })) continue;
      std::vector<Bytes> want;
      auto prefix = [width](const Bytes& r) { return Bytes(r.begin() + 9, r.begin() + 9 + width); };
      if (!live.empty()) {
        Bytes edge = prefix(live[0]);
        for (const Bytes& r : live) edge = last ? std::max(edge, prefix(r)) : std::min(edge, prefix(r));
        for (const Bytes& r : live) {
          if (prefix(r) == edge) want.push_back(r);
        }
        if (last) std::reverse(want.begin(), want.end());
      }
      ASSERT_EQ(got, want) << where << ": the " << (last ? "last" : "first") << " rows, width " << width
                           << ", mark " << int(p.Mark());
    }
  }
  // The slot span of a field range: a slot, live or deleted, lies inside it exactly when
  // its field prefix is in the range, and the span starts and ends on slot boundaries.
  ByteView img = p.Image();
  for (const uint64_t lo : probes) {
    for (const std::optional<uint64_t> hi : {std::optional<uint64_t>(), std::optional<uint64_t>(lo),
                                             std::optional<uint64_t>(lo + 1), std::optional<uint64_t>(lo + 25),
                                             std::optional<uint64_t>(lo - 1)}) {
      for (const uint32_t width : {8u, 3u}) {
        const auto span = p.FieldSlotSpan(lo, hi, width);
        if (!span) continue;
        const uint64_t mask = ~uint64_t{0} << (8 * (8 - width));
        bool firstOnSlot = span->first == p.DataEnd(), endOnSlot = span->end == p.DataEnd();
        for (uint32_t off = datapage::HdrSize; off + 4 <= p.DataEnd();) {
          firstOnSlot |= off == span->first;
          endOnSlot |= off == span->end;
          const uint32_t len = util::LoadLE32(img, off) & ~datapage::DeletedFlag;
          const uint64_t k = util::LoadBE64(img, off + 4 + 9) & mask;
          const bool inRange = k >= lo && (!hi || k <= *hi);
          const bool inside = off >= span->first && off < span->end;
          ASSERT_EQ(inside, inRange) << where << ": slot at " << off << " for [" << lo << ", "
                                     << (hi ? std::to_string(*hi) : "open") << "], width " << width;
          off += 4 + len;
        }
        ASSERT_TRUE(firstOnSlot && endOnSlot) << where << ": span off the slots";
      }
    }
  }
  for (const auto& ask : asks) {
    const auto walked = p.FindSlotByWalk(ask);
    if (const auto alone = p.FindSlotAided(ask)) {
      ASSERT_EQ(alone->offset, walked.offset) << where << ": the aided search alone, mark " << int(p.Mark());
    }
    for (const auto& high : highs) {
      const auto aided = p.FindSlot(ask, high);
      ASSERT_EQ(aided.offset, walked.offset)
          << where << ": " << (ask.pk ? "pk " + std::to_string(util::LoadBE64(*ask.pk, 0)) : "")
          << (ask.field ? " field " + std::to_string(util::LoadBE64(*ask.field, 0)) : "") << ", mark " << int(p.Mark())
          << ", high " << (high ? std::to_string(*high) : "none");
      ASSERT_TRUE(std::equal(aided.row.begin(), aided.row.end(), walked.row.begin(), walked.row.end())) << where;
    }
  }
}

// Random histories of one page: rows appended in order, late, with equal keys, with
// another length; rows deleted, updated in place with the same key or a moved one, the
// page cleared, saved and loaded again, or its image replaced from outside (which drops
// the store's mark). Both ways of working on a page are driven: a private copy saved
// after each step, and the store's image changed in place. After every step the aided
// search must answer as the walk does.
TEST_F(DataPageTest, SearchAidAnswersAsTheWalk) {
  struct Mode {
    const char* name;
    bool inPlace;
  };
  int aided = 0;  // steps that ran with a sorted mark, so the aid was really asked
  const int steps = std::max(120, static_cast<int>(400 * test::Scale(0.25)));
  for (const Mode mode : {Mode{"private copy", false}, Mode{"in place", true}}) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
      std::mt19937 rng(seed);
      auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      const uint32_t id = [&] {
        auto p = DataPage::New(h);
        EXPECT_FALSE(p->Save());
        return p->PageID();
      }();
      // The model: the rows appended (pk, field), for choosing what to ask and to change.
      std::vector<std::pair<uint64_t, uint64_t>> rows;
      uint64_t nextPK = 100, lastField = 1000;
      const size_t extra = seed % 2 ? 20 : 0;  // rows of 37 or 17 bytes
      for (int step = 0; step < steps; step++) {
        std::optional<DataPage> inPlace;
        std::unique_ptr<DataPage> copy;
        Error err;
        if (mode.inPlace) {
          auto opened = DataPage::Open(h, id);
          err = opened.second;
          if (opened.first) inPlace.emplace(std::move(*opened.first));
        } else {
          std::tie(copy, err) = DataPage::Load(h, id);
        }
        ASSERT_FALSE(err) << err.Message();
        DataPage* p = mode.inPlace ? &*inPlace : copy.get();
        const uint32_t op = pick(100);
        std::string what;
        if (op < 55) {
          uint64_t field = lastField + pick(3);  // an equal key one time in three
          if (pick(10) == 0) field = 1000 + pick(static_cast<uint32_t>(lastField - 999));  // late
          uint64_t pk = pick(20) == 0 ? 1 + pick(99) : nextPK++;  // now and then an id out of order
          const size_t len = pick(40) == 0 ? extra + 3 : extra;   // now and then another length
          if (p->AppendRow(Row(pk, field, len)) == errRowTooLarge) {
            ASSERT_FALSE(p->Clear());
            rows.clear();
            what = "clear (full)";
          } else {
            rows.push_back({pk, field});
            lastField = std::max(lastField, field);
            what = "append";
          }
        } else if (op < 75 && !rows.empty()) {
          const auto [pk, field] = rows[pick(static_cast<uint32_t>(rows.size()))];
          Error derr = pick(2) ? p->DeleteRow(DataPage::RowKey::ByPK(Key(pk)))
                               : p->DeleteRow(DataPage::RowKey::ByField(Key(field), 9));
          ASSERT_TRUE(!derr || derr == errNotFound) << derr.Message();
          what = "delete";
        } else if (op < 90 && !rows.empty()) {
          auto& r = rows[pick(static_cast<uint32_t>(rows.size()))];
          // The same keys, a moved field, a shorter row (zero padded), another id.
          const uint32_t how = pick(4);
          const uint64_t field = how == 1 ? 1000 + pick(static_cast<uint32_t>(lastField - 999)) : r.second;
          const uint64_t pk = how == 3 ? 1 + pick(static_cast<uint32_t>(nextPK)) : r.first;
          Bytes row = how == 2 ? Bytes(Key(r.first)) : Row(pk, field, extra, 0xCD);
          Error uerr = p->UpdateRow(DataPage::RowKey::ByPK(Key(r.first)), row);
          ASSERT_TRUE(!uerr || uerr == errNotFound || uerr == errRowTooLarge) << uerr.Message();
          if (!uerr) r = {pk, how == 2 ? 0 : field};
          what = "update";
        } else if (op < 93) {
          ASSERT_FALSE(p->Clear());
          rows.clear();
          what = "clear";
        } else {
          // The image replaced from outside: the store forgets what it knew of it.
          ASSERT_FALSE(p->Save());
          p = nullptr;
          mem.Page(id);
          what = "replaced";
        }
        if (p) {
          ASSERT_FALSE(p->Save());
          if (p->Mark() & (aid::kPKSorted | aid::kFieldSorted)) aided++;
          ExpectSearchAsWalk(*p, rows, std::string(mode.name) + " after " + what);
        }
        // And as the next reader finds the page.
        auto [q, qerr] = DataPage::Load(h, id);
        ASSERT_FALSE(qerr) << qerr.Message();
        ExpectSearchAsWalk(*q, rows,
                           std::string(mode.name) + " seed " + std::to_string(seed) + " step " +
                               std::to_string(step) + " after " + what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(aided, 2 * steps) << "the histories hardly ever had a sorted page";
}

// What the first walk of an image notes, and what each change keeps of it.
TEST_F(DataPageTest, SearchAidClaimsOnlyWhatHolds) {
  const uint8_t both = aid::kUniform | aid::kPKSorted | aid::kFieldSorted;
  struct Case {
    const char* name;
    std::vector<Bytes> rows;
    uint8_t mark;
  } cases[] = {
      {"in order", {Row(1, 10), Row(2, 20), Row(3, 20)}, both},
      {"late field", {Row(1, 10), Row(2, 30), Row(3, 20)}, aid::kUniform | aid::kPKSorted},
      {"id out of order", {Row(2, 10), Row(1, 20)}, aid::kUniform | aid::kFieldSorted},
      {"both out of order", {Row(2, 20), Row(1, 10), Row(3, 30)}, page::DataIndex},
      {"two lengths", {Row(1, 10), Row(2, 20, 1)}, page::DataIndex},
      {"too short for the field", {Bytes(12, 1), Bytes(12, 2)}, aid::kUniform | aid::kPKSorted},
      {"empty", {}, both},
  };
  for (const auto& c : cases) {
    auto p = DataPage::New(h);
    for (const auto& r : c.rows) ASSERT_FALSE(p->AppendRow(r)) << c.name;
    ASSERT_FALSE(p->Save());
    EXPECT_EQ(p->Mark(), c.mark) << c.name << ": as appended";
    mem.Page(p->PageID());  // forget the mark: the walk of the next open notes it again
    auto [q, err] = DataPage::Open(h, p->PageID());
    ASSERT_FALSE(err);
    EXPECT_EQ(q->Mark(), c.mark) << c.name << ": as walked";
  }
  // In place, changes only take claims away.
  auto p = DataPage::New(h);
  for (uint64_t k = 1; k <= 4; k++) ASSERT_FALSE(p->AppendRow(Row(k, k * 10)));
  ASSERT_FALSE(p->Save());
  auto [q, err] = DataPage::Open(h, p->PageID());
  ASSERT_FALSE(err);
  EXPECT_EQ(q->Mark(), both);
  ASSERT_FALSE(q->DeleteRow(DataPage::RowKey::ByPK(Key(2))));
  ASSERT_FALSE(q->UpdateRow(DataPage::RowKey::ByPK(Key(3)), Row(3, 30, 0, 0x11)));
  EXPECT_EQ(q->Mark(), both) << "a delete and an update with the same keys keep the order";
  ASSERT_FALSE(q->AppendRow(Row(5, 25)));
  EXPECT_EQ(q->Mark(), aid::kUniform | aid::kPKSorted) << "a late row";
  ASSERT_FALSE(q->UpdateRow(DataPage::RowKey::ByPK(Key(5)), Row(0, 25)));
  EXPECT_EQ(q->Mark(), page::DataIndex) << "a moved id: checked, no order left";
  ASSERT_FALSE(q->Clear());
  ASSERT_FALSE(q->AppendRow(Row(1, 10)));
  EXPECT_EQ(q->Mark(), page::DataIndex) << "an empty page in place gains no claim";
}

// Statement undo puts earlier images back under the mark the store holds now: a claim an
// in-place change made for its own image must hold for every image before it. A page
// whose ids are out of order is emptied and given one row in a statement that is rolled
// back; the rows come back, and the walk's answers with them.
TEST(DataPageAidStoreTest, StatementUndoLeavesNoClaimAnEarlierImageBreaks) {
  test::FaultFS fs;
  auto [store, err] = core::PageStore::Open("/db/a.vorn", {&fs});
  ASSERT_FALSE(err) << err.Message();
  const page::HandleDb& h = store->Handle();
  auto p = DataPage::New(h);
  for (uint64_t pk : {5, 3, 9, 1}) ASSERT_FALSE(p->AppendRow(Row(pk, 40 - pk)));
  ASSERT_FALSE(p->Save());
  const uint32_t id = p->PageID();
  ASSERT_FALSE(store->Commit());
  for (bool clear : {true, false}) {
    store->BeginStatement();
    {
      auto [q, qerr] = DataPage::Open(h, id);
      ASSERT_FALSE(qerr);
      if (clear) {
        ASSERT_FALSE(q->Clear());
      }
      ASSERT_FALSE(q->AppendRow(Row(7, 50)));
    }
    store->RollbackStatement();
    auto [q, qerr] = DataPage::Open(h, id);
    ASSERT_FALSE(qerr);
    ASSERT_EQ(q->Count(), 4u);
    ExpectSearchAsWalk(*q, {{5, 35}, {3, 37}, {9, 31}, {1, 39}, {7, 50}}, clear ? "cleared and rolled back" : "rolled back");
    EXPECT_TRUE(q->FindRow(DataPage::RowKey::ByPK(Key(1))).second);
  }
  // A commit hands a page back with its mark, so a page saved sorted is searched by
  // halving without another walk; a late row appended in place then drops the claim.
  auto sorted = DataPage::New(h);
  for (uint64_t k = 1; k <= 50; k++) ASSERT_FALSE(sorted->AppendRow(Row(k, 100 + k / 2)));
  ASSERT_FALSE(sorted->Save());
  ASSERT_FALSE(store->Commit());
  {
    auto [q, qerr] = DataPage::Open(h, sorted->PageID());
    ASSERT_FALSE(qerr);
    EXPECT_EQ(q->Mark(), aid::kUniform | aid::kPKSorted | aid::kFieldSorted);
    ASSERT_FALSE(q->AppendRow(Row(51, 101)));
  }
  ASSERT_FALSE(store->Commit());
  auto [q, qerr] = DataPage::Open(h, sorted->PageID());
  ASSERT_FALSE(qerr);
  EXPECT_EQ(q->Mark(), aid::kUniform | aid::kPKSorted);
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  for (uint64_t k = 1; k <= 50; k++) rows.push_back({k, 100 + k / 2});
  rows.push_back({51, 101});
  ExpectSearchAsWalk(*q, rows, "after commits");
}

}  // namespace
}  // namespace vorn::datapage
