// Secondary trees of the holding-key form: entries (field key, holding key, id), resolved
// through the table's holding index on the pages of that holding key alone, whatever
// order the rows arrived in. Old-form trees (flag clear) keep working beside them, and an
// entry that carries another row's holding key is damage to every reader.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index/btree/check.h"
#include "index/btree/node.h"
#include "index/btree/secondary.h"
#include "rows/table_impl.h"
#include "tests/rows/holding_fixture.h"
#include "vorn/check.h"

namespace vorn::test {
namespace {

using internal::TableImpl;

const IndexDef kOld{"idx_AgeOld", IndexTypeBTree, 2};

class HoldingKey : public HoldingTableDB {};

// Every row found through the age index with at most kBound page reads, with late rows and
// with rows arriving newest first, over a time index and a primary index; the old form
// reads far more for the rows that arrived out of order.
TEST_F(HoldingKey, LookupsReadFewPagesWhateverTheArrivalOrder) {
  constexpr int kBound = 10, n = 8000;
  struct Case {
    IndexDef holding;
    const char* order;
    bool oldForm;
  } cases[] = {{kTime, "late", false},       {kTime, "descending", false}, {kPrimary, "late", false},
               {kPrimary, "descending", false}, {kTime, "descending", true}, {kTime, "late", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holding.name) + " " + c.order + (c.oldForm ? " old form" : ""));
    Fresh();
    MakeTable({c.holding, kBTree});
    if (c.oldForm) MakeOldForm(kBTree);
    std::vector<Row> rows;
    for (int i = 0; i < n; i++) {
      uint64_t ts = std::string(c.order) == "descending" ? uint64_t(n - i) * 10 : uint64_t(i + 1) * 10;
      if (std::string(c.order) == "late" && i % 50 == 49) ts = uint64_t(i / 2) * 10 + 5;  // 2 % late rows
      rows.push_back({ts, "r", static_cast<int16_t>(i), i});
      Insert(rows.back());
    }
    int* reads = CountReads();
    int most = 0;
    for (int i = 0; i < n; i += 37) {
      *reads = 0;
      auto [got, err] = Find(kBTree, Key16(rows[i].age));
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(got, rows[i]);
      most = std::max(most, *reads);
    }
    if (!c.oldForm) {
      EXPECT_LE(most, kBound);
    } else {
      EXPECT_GT(most, kBound);  // the old path halves over id bounds, then scans
    }
  }
}

// Range and equality scans over the age index read only the data pages of their rows,
// whatever order the rows arrived in: each entry's row is looked for on its holding key's
// pages, and a page read for one entry serves every other row of the batch on it. Runs of
// 100 rows share an age (more than 16, the size at which a batch used to walk the whole
// holding index).
TEST_F(HoldingKey, ScansReadOnlyTheDataPagesOfTheirRows) {
  constexpr int n = 20000;
  for (const IndexDef& holding : {kTime, kPrimary}) {
    for (const char* order : {"late", "descending"}) {
      SCOPED_TRACE(std::string(holding.name) + " " + order);
      Fresh();
      MakeTable({holding, kBTree});
      std::map<int16_t, std::vector<Row>> byAge;
      for (int i = 0; i < n; i++) {
        uint64_t ts = std::string(order) == "descending" ? uint64_t(n - i) * 10 : uint64_t(i + 1) * 10;
        if (std::string(order) == "late" && i % 50 == 49) ts = uint64_t(i - 40) * 10 + 5;  // 2 % late rows
        Row r{ts, "r", static_cast<int16_t>(i / 100), i};
        Insert(r);
        byAge[r.age].push_back(r);
      }
      // Scans read through the table's handle, lookups through the router's.
      int dataReads = 0;
      for (page::HandleDb* h : {&TableImpl::Of(*T()).state.handle, &const_cast<page::HandleDb&>(H())}) {
        auto read = h->ReadPage;
        auto view = h->ViewPage;
        h->ReadPage = [&dataReads, read](uint32_t id, page::PageSpan b) {
          Error e = read(id, b);
          if (!e && b[0] == page::DataIndex) dataReads++;
          return e;
        };
        h->ViewPage = [&dataReads, view](uint32_t id) {
          auto v = view(id);
          if (!v.second && v.first.data[0] == page::DataIndex) dataReads++;
          return v;
        };
      }
      for (int16_t age : {int16_t{3}, int16_t{120}, int16_t{197}}) {
        for (bool range : {false, true}) {
          dataReads = 0;
          std::vector<Row> got, want = byAge[age];
          RowScan s = T()->Scan(kBTree.name);
          if (range) {
            s.From(Key(int32_t{age})).To(Key(int32_t{age + 2}));
            want.insert(want.end(), byAge[age + 1].begin(), byAge[age + 1].end());
          } else {
            s.Equal(Key(int32_t{age}));
          }
          for (const RowView& v : s) got.push_back(FromValues(v.Fields()));
          ASSERT_FALSE(s.Err()) << s.Err().Message();
          auto byCode = [](const Row& a, const Row& b) { return a.code < b.code; };
          std::sort(got.begin(), got.end(), byCode);
          EXPECT_EQ(got, want);
          // 100 to 200 rows of 55 bytes lie on 1 to 3 pages (their late rows on 1 to 3 more);
          // the table has about 70.
          EXPECT_LE(dataReads, 8) << "age " << age << (range ? " range" : " equal");
        }
      }
    }
  }
}

// Rows of each age and code spread over every data page, a row or two per page, as one
// device's readings spread over a series: in time order the pages are in id order and a
// scan finds each row by the page's search; with late rows or newest first some or all
// pages are walked. Repeated timestamps put rows of one holding key on two pages, and
// deleted rows sit among the ones looked for. Both the age tree and the code composite
// must return exactly the model's rows.
TEST_F(HoldingKey, ScansOfRowsSpreadOverEveryPage) {
  constexpr int n = 12000, kinds = 150;
  for (const IndexDef& holding : {kTime, kPrimary}) {
    for (const char* order : {"in order", "late", "descending"}) {
      SCOPED_TRACE(std::string(holding.name) + " " + order);
      Fresh();
      MakeTable({holding, kBTree, kCompose});
      const bool repeats = holding.kind == IndexTypeTime;
      std::map<uint64_t, Row> byTs;  // rows of unique timestamps, which a delete can name
      std::vector<Row> rows;
      for (int i = 0; i < n; i++) {
        const int k = std::string(order) == "descending" ? n - 1 - i : i;
        uint64_t ts = uint64_t(k + 1) * 10;
        if (repeats && k % 10 == 9) ts -= 10;                                    // the row before's
        if (std::string(order) == "late" && i % 50 == 49) ts = uint64_t(i - 40) * 10 + 5;  // 2 % late
        Row r{ts, "r", static_cast<int16_t>(k % kinds), k % kinds};
        Insert(r);
        rows.push_back(r);
      }
      std::map<uint64_t, int> tsCount;
      for (const Row& r : rows) tsCount[r.ts]++;
      std::vector<Row> live;
      for (size_t i = 0; i < rows.size(); i++) {
        if (i % 7 == 3 && tsCount[rows[i].ts] == 1) {
          ASSERT_FALSE(T()->DeleteRow(holding.name, Key64(rows[i].ts)));
        } else {
          live.push_back(rows[i]);
        }
      }
      auto byTsAndCode = [](const Row& a, const Row& b) { return a.ts != b.ts ? a.ts < b.ts : a.code < b.code; };
      for (int kind : {0, 7, kinds - 1}) {
        std::vector<Row> want;
        for (const Row& r : live) {
          if (r.age == kind) want.push_back(r);
        }
        std::sort(want.begin(), want.end(), byTsAndCode);
        for (const IndexDef& d : {kBTree, kCompose}) {
          RowScan s = T()->Scan(d.name);
          if (d.kind == IndexTypeCompose) {
            s.Prefix(Key::Raw(Key32(kind)));
          } else {
            s.Equal(Key(int32_t{kind}));
          }
          std::vector<Row> got;
          for (const RowView& v : s) got.push_back(FromValues(v.Fields()));
          ASSERT_FALSE(s.Err()) << d.name << ": " << s.Err().Message();
          std::sort(got.begin(), got.end(), byTsAndCode);
          EXPECT_EQ(got, want) << d.name << " " << kind;
        }
      }
      ExpectClean();
    }
  }
}

// Random inserts, deletes through the age index and updates that move rows to another
// timestamp (their holding key) against a model, with reopens: every row's entry follows
// it, lookups find it, and the file checks clean.
TEST_F(HoldingKey, HoldingKeyUpdatesAgainstAModel) {
  MakeTable({kTime, kBTree, kStr});
  std::map<uint64_t, Row> model;  // by timestamp (unique here)
  std::mt19937 rng(21);
  uint64_t nextTs = 1;
  auto pick = [&] { return std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size())); };
  for (int round = 0; round < 3; round++) {
    for (int op = 0; op < 1500; op++) {
      const int what = model.size() < 50 ? 0 : static_cast<int>(rng() % 4);
      if (what <= 1) {
        Row r{nextTs++ * 7 % 100003, "n" + std::to_string(nextTs), static_cast<int16_t>(rng() % 20), op};
        if (model.count(r.ts)) continue;
        Insert(r);
        model[r.ts] = r;
      } else if (what == 2) {
        // Through the age index: a long run of equal ages.
        const int16_t age = pick()->second.age;
        auto [got, err] = Find(kBTree, Key16(age));
        ASSERT_FALSE(err) << err.Message();
        ASSERT_EQ(model.at(got.ts), got);
        ASSERT_FALSE(T()->DeleteRow(kBTree.name, Key16(age)));
        model.erase(got.ts);
        EXPECT_EQ(Find(kTime, Key64(got.ts)).second, ErrFieldNotFound);
      } else {
        auto it = pick();
        Row r = it->second;
        r.ts = r.ts + 1000000 + rng() % 1000;
        if (model.count(r.ts)) continue;
        ASSERT_FALSE(T()->UpdateRow(kTime.name, Key64(it->first), Values(r)));
        model.erase(it);
        model[r.ts] = r;
      }
    }
    for (const auto& [ts, r] : model) {
      auto [got, err] = Find(kStr, NameKey(r.name));
      ASSERT_FALSE(err) << r << ": " << err.Message();
      ASSERT_EQ(got, r);
    }
    for (const IndexDef& d : {kBTree, kStr}) {
      btree::TreeReport rep = btree::CheckSecondaryTree(H(), Meta(d)->EntryPage);
      EXPECT_TRUE(rep.ok()) << d.name;
      EXPECT_EQ(rep.entries, model.size()) << d.name;
    }
    ExpectClean();
    Reopen();
  }
}

// An old-form tree (flag clear, (key, id) entries) and a new-form one over the same field:
// both take inserts, updates and deletes, find every row, and survive a reopen.
TEST_F(HoldingKey, OldFormBesideNewForm) {
  MakeTable({kTime, kBTree});
  ASSERT_FALSE(T()->CreateIndex(kOld.name, kOld.kind, {kOld.field}));
  MakeOldForm(kOld);
  std::map<uint64_t, Row> model;
  for (int i = 0; i < 2000; i++) {
    Row r{uint64_t(i % 2 ? 4000 - i : i + 1), "o", static_cast<int16_t>(i), i};
    Insert(r);
    model[r.ts] = r;
  }
  for (int i = 0; i < 2000; i += 3) {
    Row r{uint64_t(i % 2 ? 4000 - i : i + 1), "o", static_cast<int16_t>(i), i};
    if (i % 2) {
      ASSERT_FALSE(T()->DeleteRow(i % 4 == 1 ? kOld.name : kBTree.name, Key16(r.age)));
      model.erase(r.ts);
    } else {
      Row u = r;
      u.ts += 100000;
      ASSERT_FALSE(T()->UpdateRow(kTime.name, Key64(r.ts), Values(u)));
      model.erase(r.ts);
      model[u.ts] = u;
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(btree::SBTKeyLen(Meta(kOld)->EntryPage, H()).first, 2u);
    EXPECT_EQ(btree::SBTKeyLen(Meta(kBTree)->EntryPage, H()).first, 10u);
    for (const auto& [ts, r] : model) {
      for (const IndexDef& d : {kOld, kBTree}) {
        auto [got, err] = Find(d, Key16(r.age));
        ASSERT_FALSE(err) << d.name << " " << r << ": " << err.Message();
        ASSERT_EQ(got, r) << d.name;
      }
    }
    // Range scans read the same rows through both forms, both ways, across batches.
    for (bool desc : {false, true}) {
      std::vector<std::vector<uint64_t>> seen;
      for (const IndexDef& d : {kOld, kBTree}) {
        seen.emplace_back();
        for (const RowView& v : T()->Scan(d.name).From(Key(100)).To(Key(1900)).Descending(desc)) seen.back().push_back(v.ID());
        std::sort(seen.back().begin(), seen.back().end());
      }
      EXPECT_EQ(seen[0], seen[1]) << desc;
      EXPECT_GT(seen[0].size(), 1000u);
    }
    ExpectClean();
    Reopen();
    EXPECT_FALSE(Meta(kOld)->HoldingKeyForm());
    EXPECT_TRUE(Meta(kBTree)->HoldingKeyForm());
  }
}

// An entry whose holding key is another row's: a lookup and a delete through the index,
// and a delete of the row through its time index, report damage and change nothing; the
// check names the entry. Both a holding key on the row's own data page and one on
// another page.
TEST_F(HoldingKey, AnotherRowsHoldingKeyIsCorrupt) {
  for (uint64_t otherTs : {uint64_t{20}, uint64_t{2900}}) {
    SCOPED_TRACE(otherTs);
    Fresh();
    MakeTable({kTime, kBTree});
    for (int i = 1; i <= 3000; i++) Insert({uint64_t(i), "x", static_cast<int16_t>(i), i});
    // Row ts 10 (age 10): its entry is (age 10, holding key 10, id).
    const uint32_t root = Meta(kBTree)->EntryPage;
    bool patched = false;
    ASSERT_FALSE(btree::btWalkLeaves(H(), root, 0, [&](btree::btNode& leaf) {
      for (uint32_t i = 0; i < leaf.count() && !patched; i++) {
        auto e = leaf.entry(i);
        if (util::LoadBE16(e, 0) == 10) {
          util::StoreBE64(e, 2, otherTs);
          patched = true;
        }
      }
      if (patched) {
        EXPECT_FALSE(H().SavePage(leaf.pageID(), leaf.buf));
      }
      return !patched;
    }));
    ASSERT_TRUE(patched);
    EXPECT_TRUE(T()->SearchByIndex(kBTree.name, Key16(10)).second.IsCorrupt());
    EXPECT_TRUE(T()->DeleteRow(kBTree.name, Key16(10)).IsCorrupt());
    EXPECT_TRUE(T()->DeleteRow(kTime.name, Key64(10)).IsCorrupt());
    EXPECT_EQ(Find(kTime, Key64(10)).first, (Row{10, "x", 10, 10}));
    // A scan meets the entry alone (equality) or in a batch of 100 entries (a range).
    for (bool range : {false, true}) {
      RowScan s = T()->Scan(kBTree.name);
      if (range) {
        s.From(Key(1)).To(Key(101));
      } else {
        s.Equal(Key(10));
      }
      for (const RowView& v : s) EXPECT_NE(v.ID(), 10u) << (range ? "range" : "equal");
      EXPECT_TRUE(s.Err().IsCorrupt()) << (range ? "range: " : "equal: ") << s.Err().Message();
    }
    auto [rep, err] = db_->Check();
    ASSERT_FALSE(err);
    EXPECT_FALSE(rep.ok());
    bool named = false;
    for (const CheckProblem& p : rep.problems) named |= p.Text().find("names row id") != std::string::npos;
    EXPECT_TRUE(named);
  }
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// Rows inserted in batches (InsertRows and an appender) get the same holding-key entries
// as rows inserted one by one: each is found through the secondary index and the file
// checks clean.
TEST_F(HoldingKey, BatchedRowsGetHoldingKeyEntries) {
  for (const auto& defs : {std::vector<IndexDef>{kTime, kBTree}, std::vector<IndexDef>{kPrimary, kBTree}}) {
    Fresh();
    Table* t = MakeTable(defs);
    ASSERT_NE(t, nullptr);
    std::vector<Row> rows;
    for (uint64_t i = 1; i <= 600; i++) {
      const uint64_t ts = i % 50 == 0 ? (i / 2) * 1000 + 3 : i * 1000 + 7;  // every 50th row late
      rows.push_back({ts, "b" + std::to_string(i), static_cast<int16_t>(i), static_cast<int32_t>(i)});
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
    for (const Row& r : rows) {
      auto [got, err] = Find(kBTree, Key16(r.age));
      ASSERT_FALSE(err) << r;
      EXPECT_EQ(got, r);
    }
    ExpectClean();
  }
}

}  // namespace
}  // namespace vorn::test
