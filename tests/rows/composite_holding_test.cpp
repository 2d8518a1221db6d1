// Composite indexes of the holding-key form: entries (key part, id, holding key), a hit
// read through the table's holding index on the pages of its holding key alone, whatever
// order the rows arrived in. Old-form indexes (flag clear) keep working beside them, and an
// entry that carries another row's holding key is damage to every reader.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "rows/table_impl.h"
#include "tests/rows/holding_fixture.h"
#include "vorn/check.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

const IndexDef kOldCode{"idx_CodeOld", IndexTypeCompose, 3};

class CompositeHolding : public HoldingTableDB {
 protected:
  // The ids a prefix scan of index d returns, in its order.
  std::vector<uint64_t> ScanIDs(const IndexDef& d, Bytes prefix, bool desc) {
    std::vector<uint64_t> ids;
    RowScan s = T()->Scan(d.name).Prefix(Key::Raw(prefix)).Descending(desc);
    for (const RowView& v : s) ids.push_back(v.ID());
    EXPECT_FALSE(s.Err()) << d.name << ": " << s.Err().Message();
    return ids;
  }
};

// The timestamp of row i of n arriving in the given order: "late" is in time order but for
// 2 % of the rows, which arrive half the table late; "descending" is newest first.
uint64_t TsOf(const std::string& order, int i, int n) {
  if (order == "descending") return uint64_t(n - i) * 10;
  if (order == "late" && i % 50 == 49) return uint64_t(i / 2) * 10 + 5;
  return uint64_t(i + 1) * 10;
}

// Every row found through the code index with at most kBound page reads, and deleted
// through it with at most kDeleteBound, with late rows and with rows arriving newest
// first, over a time index and a primary index; the old form reads far more for the rows
// that arrived out of order.
TEST_F(CompositeHolding, LookupsAndDeletesReadFewPagesWhateverTheArrivalOrder) {
  constexpr int kBound = 10, kDeleteBound = 12, n = 8000;
  struct Case {
    IndexDef holding;
    const char* order;
    bool oldForm;
  } cases[] = {{kTime, "late", false},       {kTime, "descending", false}, {kPrimary, "late", false},
               {kPrimary, "descending", false}, {kTime, "descending", true}, {kTime, "late", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holding.name) + " " + c.order + (c.oldForm ? " old form" : ""));
    Fresh();
    MakeTable({c.holding, kCompose});
    if (c.oldForm) MakeOldForm(kCompose);
    std::vector<Row> rows;
    for (int i = 0; i < n; i++) {
      // Codes in no order, unique.
      rows.push_back({TsOf(c.order, i, n), "r", static_cast<int16_t>(i % 100), (i * 7919) % 100003});
      Insert(rows.back());
    }
    int* reads = CountReads();
    int most = 0;
    for (int i = 0; i < n; i += 37) {
      *reads = 0;
      auto [got, err] = Find(kCompose, Key32(rows[i].code));
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(got, rows[i]);
      most = std::max(most, *reads);
    }
    if (!c.oldForm) {
      EXPECT_LE(most, kBound);
    } else {
      EXPECT_GT(most, kBound);  // the old path halves over id bounds, then scans
      continue;
    }
    most = 0;
    for (int i = 49; i < n; i += 100) {  // late rows among them
      *reads = 0;
      ASSERT_FALSE(T()->DeleteRow(kCompose.name, Key32(rows[i].code)));
      most = std::max(most, *reads);
      EXPECT_EQ(Find(c.holding, Key64(rows[i].ts)).second, ErrFieldNotFound);
    }
    EXPECT_LE(most, kDeleteBound);
  }
}

// Random inserts out of time order, deletes through the code index, and updates that move
// rows to another timestamp (their holding key) or another code, against a model, with
// reopens: lookups find each code's row of the smallest id, prefix scans both ways return
// the model's rows in (code, id) order, the chain stays in order, and the file checks clean.
TEST_F(CompositeHolding, UpdatesDeletesAndReopensAgainstAModel) {
  MakeTable({kTime, kCompose});
  struct Held {
    uint64_t id;
    Row row;
  };
  std::map<uint64_t, Held> model;  // by timestamp (unique here)
  std::mt19937 rng(5);
  const int rounds = 3, ops = std::max(300, static_cast<int>(1500 * Scale()));
  auto pick = [&] { return std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size())); };
  auto freshTs = [&] {
    for (;;) {
      const uint64_t ts = 1 + rng() % 10000000;
      if (!model.count(ts)) return ts;
    }
  };
  // Codes share their top 16 bits in groups, and repeat: a prefix scan and equal keys.
  auto randomCode = [&] { return static_cast<int32_t>((rng() % 8) << 16 | rng() % 300); };
  for (int round = 0; round < rounds; round++) {
    for (int op = 0; op < ops; op++) {
      const int what = model.size() < 50 ? 0 : static_cast<int>(rng() % 5);
      if (what <= 1) {
        Row r{freshTs(), "m", static_cast<int16_t>(op % 100), randomCode()};
        const uint64_t id = Insert(r);
        model[r.ts] = {id, r};
      } else if (what == 2) {
        const int32_t code = pick()->second.row.code;
        auto [got, err] = Find(kCompose, Key32(code));
        ASSERT_FALSE(err) << err.Message();
        ASSERT_FALSE(T()->DeleteRow(kCompose.name, Key32(code)));
        ASSERT_EQ(model.erase(got.ts), 1u);
      } else {
        // Through the time index or through the code index; the timestamp always moves,
        // the code every other time.
        auto it = pick();
        Held h = it->second;
        Row next = h.row;
        next.ts = freshTs();
        if (rng() % 2) next.code = randomCode();
        Error err;
        if (what == 3) {
          err = T()->UpdateRow(kTime.name, Key64(h.row.ts), Values(next));
        } else {
          // The code index updates the row it finds under the code: the smallest id.
          auto [got, ferr] = Find(kCompose, Key32(h.row.code));
          ASSERT_FALSE(ferr) << ferr.Message();
          h = model.at(got.ts);
          it = model.find(got.ts);
          next.name = h.row.name;
          next.age = h.row.age;
          err = T()->UpdateRow(kCompose.name, Key32(h.row.code), Values(next));
        }
        ASSERT_FALSE(err) << err.Message();
        model.erase(it);
        model[next.ts] = {h.id, next};
      }
    }
    std::map<int32_t, std::vector<std::pair<uint64_t, Row>>> byCode;  // ids ascending
    for (const auto& [ts, h] : model) byCode[h.row.code].emplace_back(h.id, h.row);
    for (auto& [code, v] : byCode) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      auto [got, err] = Find(kCompose, Key32(code));
      ASSERT_FALSE(err) << code << ": " << err.Message();
      EXPECT_EQ(got, v.front().second) << code;
    }
    for (uint32_t group = 0; group < 8; group++) {
      std::vector<uint64_t> want;
      for (const auto& [code, v] : byCode) {
        if (static_cast<uint32_t>(code) >> 16 != group) continue;
        for (const auto& e : v) want.push_back(e.first);
      }
      const Bytes prefix = {0, static_cast<uint8_t>(group)};
      EXPECT_EQ(ScanIDs(kCompose, prefix, false), want) << group;
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(ScanIDs(kCompose, prefix, true), want) << group;
    }
    index::CompositeChainReport rep = index::CheckCompositeChain(H(), Meta(kCompose)->EntryPage, true);
    EXPECT_FALSE(rep.err) << rep.err.Message();
    EXPECT_TRUE(rep.ordered);
    EXPECT_EQ(rep.entries, model.size());
    ExpectClean();
    Reopen();
  }
}

// An old-form composite index (flag clear, (key, id) entries) and a new-form one over the
// same field: both take inserts, updates and deletes, find every row, scan the same rows
// in the same order both ways, and keep their forms through a reopen.
TEST_F(CompositeHolding, OldFormBesideNewForm) {
  MakeTable({kTime, kCompose});
  ASSERT_FALSE(T()->CreateIndex(kOldCode.name, kOldCode.kind, {kOldCode.field}));
  MakeOldForm(kOldCode);
  std::map<uint64_t, Row> model;
  auto rowOf = [](int i) {
    return Row{uint64_t(i % 2 ? 4000 - i : i + 1), "o", static_cast<int16_t>(i % 7), (i % 500) * 131 + i / 500};
  };
  for (int i = 0; i < 2000; i++) {
    Insert(rowOf(i));
    model[rowOf(i).ts] = rowOf(i);
  }
  for (int i = 0; i < 2000; i += 3) {
    Row r = rowOf(i);
    if (i % 2) {
      ASSERT_FALSE(T()->DeleteRow(i % 4 == 1 ? kOldCode.name : kCompose.name, Key32(r.code)));
      model.erase(r.ts);
    } else {
      Row u = r;
      u.ts += 100000;
      ASSERT_FALSE(T()->UpdateRow(i % 4 == 0 ? kOldCode.name : kCompose.name, Key32(r.code), Values(u)));
      model.erase(r.ts);
      model[u.ts] = u;
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(index::readChainPage(H(), Meta(kOldCode)->EntryPage, 9).first.entryLen, 16u);
    EXPECT_EQ(index::readChainPage(H(), Meta(kCompose)->EntryPage, 9).first.entryLen, 24u);
    for (const auto& [ts, r] : model) {
      for (const IndexDef& d : {kOldCode, kCompose}) {
        auto [got, err] = Find(d, Key32(r.code));
        ASSERT_FALSE(err) << d.name << " " << r << ": " << err.Message();
        ASSERT_EQ(got, r) << d.name;
      }
    }
    for (bool desc : {false, true}) {
      for (const Bytes& prefix : {Bytes{}, Bytes{0, 0}, Bytes{0, 1}}) {
        std::vector<uint64_t> fresh = ScanIDs(kCompose, prefix, desc);
        EXPECT_EQ(ScanIDs(kOldCode, prefix, desc), fresh) << desc;
        if (prefix.empty()) {
          EXPECT_EQ(fresh.size(), model.size());
        }
      }
    }
    ExpectClean();
    Reopen();
    EXPECT_FALSE(Meta(kOldCode)->HoldingKeyForm());
    EXPECT_TRUE(Meta(kCompose)->HoldingKeyForm());
  }
}

// An entry whose holding key is another row's: a lookup and a delete through the index, a
// delete of the row through its time index and scans meeting the entry report damage and
// change nothing; the check names the entry. Both a holding key on the row's own data
// page and one on another page.
TEST_F(CompositeHolding, AnotherRowsHoldingKeyIsCorrupt) {
  for (uint64_t otherTs : {uint64_t{20}, uint64_t{2900}}) {
    SCOPED_TRACE(otherTs);
    Fresh();
    MakeTable({kTime, kCompose});
    for (int i = 1; i <= 3000; i++) Insert({uint64_t(i), "x", static_cast<int16_t>(i % 100), i});
    // Row ts 10 (code 10): its entry is (code 10, id, holding key 10).
    bool patched = false;
    index::ChainWalk walk(H(), Meta(kCompose)->EntryPage, 9);
    for (;;) {
      auto [p, err] = walk.Next();
      ASSERT_FALSE(err) << err.Message();
      if (p.id == 0) break;
      for (uint32_t i = 0; i < p.count && !patched; i++) {
        auto e = p.Entry(i);
        if (util::LoadBE32(e, 0) == 10) {
          ASSERT_EQ(util::LoadBE64(e, 16), 10u);
          util::StoreBE64(e, 16, otherTs);
          patched = true;
        }
      }
      if (patched) {
        ASSERT_FALSE(p.Save(H()));
        break;
      }
    }
    ASSERT_TRUE(patched);
    EXPECT_TRUE(T()->SearchByIndex(kCompose.name, Key32(10)).second.IsCorrupt());
    EXPECT_TRUE(T()->DeleteRow(kCompose.name, Key32(10)).IsCorrupt());
    EXPECT_TRUE(T()->DeleteRow(kTime.name, Key64(10)).IsCorrupt());
    EXPECT_TRUE(T()->UpdateRow(kTime.name, Key64(10), Values(Row{5000, "x", 1, 10})).IsCorrupt());
    EXPECT_EQ(Find(kTime, Key64(10)).first, (Row{10, "x", 10, 10}));
    EXPECT_EQ(Find(kCompose, Key32(11)).first, (Row{11, "x", 11, 11}));
    // A scan meets the entry alone (its whole key) or in a batch of 256 entries.
    for (const Bytes& prefix : {Bytes{0, 0, 0, 10}, Bytes{0, 0, 0}}) {
      RowScan s = T()->Scan(kCompose.name).Prefix(Key::Raw(prefix));
      for (const RowView& v : s) EXPECT_NE(v.ID(), 10u) << prefix.size();
      EXPECT_TRUE(s.Err().IsCorrupt()) << prefix.size() << ": " << s.Err().Message();
    }
    auto [rep, err] = db_->Check();
    ASSERT_FALSE(err);
    EXPECT_FALSE(rep.ok());
    bool named = false;
    for (const CheckProblem& p : rep.problems) named |= p.Text().find("whose holding key is") != std::string::npos;
    EXPECT_TRUE(named);
  }
}

// The chain's pages, by id, as they are now.
std::map<uint32_t, Bytes> ChainImages(const page::HandleDb& h, uint32_t entry) {
  std::map<uint32_t, Bytes> out;
  index::ChainWalk walk(h, entry, 9);
  for (;;) {
    auto [p, err] = walk.Next();
    EXPECT_FALSE(err) << err.Message();
    if (err || p.id == 0) return out;
    out[p.id] = Bytes(p.buf->begin(), p.buf->end());
  }
}

// A statement whose inserts fill and merge a page's insert run, then fails (a repeated
// primary key, in the index after the composite one), leaves the chain byte for byte as it
// was; the same rows without the failing one keep a run that reads, checks and reopens.
TEST_F(CompositeHolding, FailedStatementThatMergedARunLeavesTheChainAsItWas) {
  MakeTable({kTime, kCompose, kPrimary});
  for (int i = 1; i <= 200; i++) Insert({uint64_t(i), "u", 1, i * 1000});  // in key order: no run
  const uint32_t entry = Meta(kCompose)->EntryPage;
  const std::map<uint32_t, Bytes> before = ChainImages(H(), entry);
  ASSERT_EQ(before.size(), 1u);
  // Run lengths the statement writes into the entry page.
  std::vector<uint32_t> runs;
  auto& h = const_cast<page::HandleDb&>(H());
  auto patch = h.PatchPage;
  h.PatchPage = [patch, entry, &runs](uint32_t id, uint32_t off, std::span<const uint8_t> b) {
    if (id == entry && off == 8 && b.size() >= 4) runs.push_back(util::LoadLE32(b, 0));
    return patch(id, off, b);
  };
  std::vector<Row> rows;
  std::mt19937 rng(3);
  for (int i = 0; i < 130; i++) rows.push_back({uint64_t(1000 + i), "u", 2, static_cast<int32_t>(rng() % 199000 + 1000) | 1});
  rows.push_back({uint64_t(5), "u", 2, 7});  // its primary key is row 5's
  std::vector<std::vector<FieldValue>> vals;
  for (const Row& r : rows) vals.push_back(Values(r));
  EXPECT_TRUE(T()->InsertRows(vals).second);
  const auto longest = std::max_element(runs.begin(), runs.end());
  ASSERT_NE(longest, runs.end()) << "the statement reached the composite index";
  EXPECT_GE(*longest, composite::insertRunMerge);
  EXPECT_NE(std::find(longest, runs.end(), 0u), runs.end()) << "the run merged";
  EXPECT_EQ(ChainImages(H(), entry), before);
  h.PatchPage = patch;

  vals.pop_back();
  rows.pop_back();
  ASSERT_FALSE(T()->InsertRows(vals).second);
  ExpectClean();
  for (int pass = 0; pass < 2; pass++) {
    for (const Row& r : rows) EXPECT_EQ(Find(kCompose, Key32(r.code)).first.code, r.code);
    EXPECT_EQ(ScanIDs(kCompose, {}, false).size(), 330u);
    EXPECT_EQ(ScanIDs(kCompose, {}, true).size(), 330u);
    if (pass == 0) {
      Reopen();
      ExpectClean();
    }
  }
}

// Rows inserted in batches (InsertRows and an appender), and rows an index is given when
// it is defined (its back-fill), get the same holding-key entries as rows inserted one by
// one: each is found through both composite indexes and the file checks clean.
TEST_F(CompositeHolding, BatchedAndBackFilledRowsGetHoldingKeyEntries) {
  const IndexDef later{"idx_CodeLater", IndexTypeCompose, 3};
  for (const auto& defs : {std::vector<IndexDef>{kTime, kCompose}, std::vector<IndexDef>{kPrimary, kCompose}}) {
    Fresh();
    Table* t = MakeTable(defs);
    ASSERT_NE(t, nullptr);
    std::vector<Row> rows;
    for (uint64_t i = 1; i <= 600; i++) {
      const uint64_t ts = i % 50 == 0 ? (i / 2) * 1000 + 3 : i * 1000 + 7;  // every 50th row late
      rows.push_back({ts, "b", static_cast<int16_t>(i % 100), static_cast<int32_t>((i * 37) % 601)});
    }
    std::vector<std::vector<FieldValue>> encoded;
    for (size_t i = 0; i < 300; i++) encoded.push_back(Values(rows[i]));
    std::pair<uint64_t, Error> inserted = t->InsertRows(encoded);
    ASSERT_FALSE(inserted.second) << inserted.second.Message();
    auto [app, aerr] = t->NewAppender({"TS", "Name", "Age", "Code"}, 64);
    ASSERT_FALSE(aerr) << aerr.Message();
    for (size_t i = 300; i < rows.size(); i++) {
      const Row& r = rows[i];
      ASSERT_FALSE(app.Append({r.ts, NameKey(r.name), r.age, r.code}));
    }
    ASSERT_FALSE(app.Flush());
    ASSERT_FALSE(t->CreateIndex(later.name, later.kind, {later.field}));
    EXPECT_TRUE(Meta(later)->HoldingKeyForm());
    for (const Row& r : rows) {
      for (const IndexDef& d : {kCompose, later}) {
        auto [got, err] = Find(d, Key32(r.code));
        ASSERT_FALSE(err) << d.name << " " << r << ": " << err.Message();
        EXPECT_EQ(got, r) << d.name;
      }
    }
    EXPECT_TRUE(index::CheckCompositeChain(H(), Meta(later)->EntryPage, true).ordered);
    ExpectClean();
  }
}

}  // namespace
}  // namespace vorn::test
