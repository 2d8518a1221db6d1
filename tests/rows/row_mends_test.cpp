// The row operations keep every index of a table in agreement: a deleted row leaves every
// index, an updated row reads the same through every index, primary key ids are never
// given out twice, a refused or failed operation leaves the table as it was, and index
// definitions naming fields the table lacks are refused or harmless.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "index/primary_handler.h"
#include "tests/rows/table_fixture.h"
#include "tests/support/fault_fs.h"

namespace vorn::test {
namespace {

const std::vector<IndexDef> kAll = {kTime, kPrimary, kStr, kBTree, kCompose};
const std::vector<IndexDef> kSecondaries = {kStr, kBTree, kCompose};

class RowMends : public TableDB {
 protected:
  // Every index finds exactly `r` under each key that no other live row shares.
  void ExpectExact(const Row& r) {
    for (const IndexDef& d : kAll) {
      auto [got, err] = Find(d, KeyOf(d, r));
      EXPECT_FALSE(err) << d.name << " lost " << r;
      EXPECT_EQ(got, r) << d.name;
    }
  }
  // Inserts two rows for index i that differ only in their timestamp, and returns the
  // one index d finds (which a delete or update through it acts on) and the other.
  std::pair<Row, Row> InsertTwins(size_t i, const IndexDef& d) {
    const auto n = static_cast<int16_t>(i);
    const Row a{1000 * (2 * i + 1), "N" + std::to_string(i), static_cast<int16_t>(100 + n), 200 + n};
    Row b = a;
    b.ts += 1000;
    Insert(a);
    Insert(b);
    const Row target = Target(d, KeyOf(d, a));
    return {target, target == a ? b : a};
  }
  // The row the named index finds under key (which a delete or update through it acts on).
  Row Target(const IndexDef& d, const Bytes& key) {
    auto [got, err] = Find(d, key);
    EXPECT_FALSE(err) << d.name << ": " << err.Message();
    return got;
  }
};

// Two rows share every secondary key; deleting one through any index must leave the other
// reachable through every index (a stale entry would resolve to nothing or hide it).
TEST_F(RowMends, DeleteThroughAnyIndexLeavesNoEntryBehind) {
  ASSERT_NE(MakeTable(kAll), nullptr);
  std::vector<Row> survivors, victims;
  for (size_t i = 0; i < kAll.size(); i++) {
    const IndexDef& d = kAll[i];
    const auto [victim, survivor] = InsertTwins(i, d);
    ASSERT_FALSE(T()->DeleteRow(d.name, KeyOf(d, victim))) << d.name;
    SCOPED_TRACE(d.name);
    ExpectExact(survivor);
    EXPECT_EQ(Find(kTime, KeyOf(kTime, victim)).second, ErrFieldNotFound);
    EXPECT_EQ(Find(kPrimary, KeyOf(kPrimary, victim)).second, ErrFieldNotFound);
    survivors.push_back(survivor);
    victims.push_back(victim);
  }
  EXPECT_EQ(T()->TotalRows(), survivors.size());
  Reopen();
  for (const Row& r : survivors) ExpectExact(r);
  for (const Row& r : victims) EXPECT_EQ(Find(kTime, KeyOf(kTime, r)).second, ErrFieldNotFound);
  // The survivors can still be deleted through their secondary keys, which are now unique.
  for (const Row& r : survivors) ASSERT_FALSE(T()->DeleteRow(kBTree.name, KeyOf(kBTree, r)));
  for (const Row& r : survivors) ExpectGoneEverywhere(kAll, r);
  EXPECT_EQ(T()->TotalRows(), 0u);
}

// Updating through any index moves every key of the row: its old keys lead only to the
// row that still has them, its new keys to the new row.
TEST_F(RowMends, UpdateReadsTheSameThroughEveryIndex) {
  ASSERT_NE(MakeTable(kAll), nullptr);
  std::vector<Row> expect;
  for (size_t i = 0; i < kAll.size(); i++) {
    const IndexDef& d = kAll[i];
    const auto n = static_cast<int16_t>(i);
    const auto [target, other] = InsertTwins(i, d);
    const Row updated{900000 + i, "U" + std::to_string(i), static_cast<int16_t>(300 + n), 400 + n};
    ASSERT_FALSE(T()->UpdateRow(d.name, KeyOf(d, target), Values(updated))) << d.name;
    SCOPED_TRACE(d.name);
    ExpectExact(other);
    ExpectExact(updated);
    EXPECT_EQ(Find(kTime, KeyOf(kTime, target)).second, ErrFieldNotFound);
    EXPECT_EQ(Find(kPrimary, KeyOf(kPrimary, target)).second, ErrFieldNotFound);
    expect.push_back(other);
    expect.push_back(updated);
  }
  EXPECT_EQ(T()->TotalRows(), expect.size());
  Reopen();
  for (const Row& r : expect) ExpectExact(r);
}

// A row whose timestamp changes is found under the new one even when another data page
// covers it, and every other row stays where it was.
TEST_F(RowMends, TimestampChangeMovesTheRowBetweenDataPages) {
  const std::vector<IndexDef> defs = {kTime, kStr};
  ASSERT_NE(MakeTable(defs), nullptr);
  const uint64_t rows = 1500;  // several data pages
  std::map<uint64_t, Row> model;
  for (uint64_t i = 1; i <= rows; i++) {
    Row r{i * 10, "R" + std::to_string(i), static_cast<int16_t>(i % 7), static_cast<int32_t>(i)};
    Insert(r);
    model[r.ts] = r;
  }
  struct Move {
    uint64_t from, to;
  } moves[] = {{10, rows * 10 - 5}, {rows * 10 - 100, 5}, {7000, 3005}, {3010, 3011}};
  for (const Move& m : moves) {
    Row r = model[m.from];
    model.erase(m.from);
    r.ts = m.to;
    ASSERT_FALSE(T()->UpdateRow(kStr.name, KeyOf(kStr, r), Values(r))) << m.from;
    model[r.ts] = r;
    EXPECT_EQ(Find(kTime, Key64(m.from)).second, ErrFieldNotFound) << m.from;
  }
  auto check = [&] {
    for (const auto& [ts, r] : model) {
      auto [got, err] = Find(kTime, Key64(ts));
      ASSERT_FALSE(err) << ts;
      ASSERT_EQ(got, r);
    }
  };
  check();
  Reopen();
  check();
  EXPECT_EQ(T()->TotalRows(), rows);
}

// An id is never handed to a second row: a reused id would make a secondary key resolve
// to the older row that holds the id.
TEST_F(RowMends, PrimaryKeyIdsAreNeverGivenTwice) {
  ASSERT_NE(MakeTable({kTime, kStr}), nullptr);
  const Row a{1000, "A", 1, 1}, b{2000, "B", 2, 2}, c{3000, "C", 3, 3};
  EXPECT_EQ(Insert(a), 1u);
  EXPECT_EQ(Insert(b), 2u);
  EXPECT_EQ(Insert(c), 3u);
  ASSERT_FALSE(T()->DeleteRow(kTime.name, KeyOf(kTime, b)));
  const Row d{4000, "D", 4, 4};
  EXPECT_EQ(Insert(d), 4u);
  EXPECT_EQ(Find(kStr, NameKey("D")).first, d);
  EXPECT_EQ(Find(kStr, NameKey("C")).first, c);
  EXPECT_EQ(T()->TotalRows(), 3u);
  Reopen();
  EXPECT_EQ(T()->TotalRows(), 3u);
  ASSERT_FALSE(T()->DeleteRow(kTime.name, KeyOf(kTime, d)));  // the highest id
  const Row e{5000, "E", 5, 5};
  EXPECT_EQ(Insert(e), 5u);
  for (const Row& r : {a, c, e}) ASSERT_FALSE(T()->DeleteRow(kStr.name, KeyOf(kStr, r)));
  EXPECT_EQ(T()->TotalRows(), 0u);
  Reopen();
  EXPECT_EQ(T()->TotalRows(), 0u);
  const Row f{6000, "F", 6, 6};
  EXPECT_EQ(Insert(f), 6u);
  EXPECT_EQ(Find(kStr, NameKey("F")).first, f);
}

// An insert or update refused by the last index (a duplicate primary key) leaves nothing
// in the indexes before it.
TEST_F(RowMends, RefusedInsertAndUpdateLeaveEveryIndexAsItWas) {
  const std::vector<IndexDef> defs = {kTime, kStr, kBTree, kCompose, kPrimary};
  ASSERT_NE(MakeTable(defs), nullptr);
  const Row a{1000, "A", 1, 1}, b{2000, "B", 2, 2};
  Insert(a);
  Insert(b);
  internal::TableImpl::Of(*T()).onWrite = [] { ADD_FAILURE() << "a refused operation reported a write"; };
  const Row dup{1000, "Dup", 9, 9};
  auto [id, err] = T()->InsertRow(Values(dup));
  EXPECT_EQ(err, ErrKeyExists);
  EXPECT_EQ(id, 0u);
  const Row moved{1000, "Moved", 8, 8};  // b updated onto a's primary key
  EXPECT_EQ(T()->UpdateRow(kStr.name, KeyOf(kStr, b), Values(moved)), ErrKeyExists);
  internal::TableImpl::Of(*T()).onWrite = nullptr;
  auto check = [&] {
    EXPECT_EQ(T()->TotalRows(), 2u);
    ExpectExact(a);
    ExpectExact(b);
    for (const Row& r : {dup, moved}) {
      for (const IndexDef& d : kSecondaries) {
        EXPECT_EQ(Find(d, KeyOf(d, r)).second, ErrFieldNotFound) << d.name << " " << r;
      }
    }
  };
  check();
  Reopen();
  check();
  const Row c{3000, "C", 3, 3};
  EXPECT_GT(Insert(c), 2u);
  ExpectExact(c);
}

// Each read of an operation fails in turn (after a reopen, so that pages come from the
// file). An operation that reports an error leaves the table exactly as it was; one that
// reports success has done all of its work; and both hold after the next reopen.
TEST(RowMendsFaults, FailedReadsLeaveTheTableAsItWas) {
  FaultFS fs;
  Options opts;
  opts.fs = &fs;
  opts.autoCommitDelay = std::chrono::nanoseconds(0);
  const std::string path = "faults.db";
  std::map<uint64_t, Row> base;
  {
    auto [db, err] = DB::Open(path, opts);
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("Rows", RowFields());
    ASSERT_FALSE(terr);
    for (const IndexDef& d : kAll) ASSERT_FALSE(t->CreateIndex(d.name, d.kind, {d.field}));
    for (uint64_t i = 1; i <= 12; i++) {
      Row r{i * 1000, "R" + std::to_string(i), static_cast<int16_t>(i), static_cast<int32_t>(i * 10)};
      ASSERT_FALSE(t->InsertRow(Values(r)).second);
      base[r.ts] = r;
    }
    ASSERT_FALSE(db->Close());
  }
  const std::vector<uint8_t> image = fs.Contents(path);

  struct Op {
    std::string label;
    std::function<Error(Table&)> run;
    std::function<void(std::map<uint64_t, Row>&)> apply;
  };
  std::vector<Op> ops;
  const Row fresh{50000, "Fresh", 77, 770};
  ops.push_back({"insert", [&](Table& t) { return t.InsertRow(Values(fresh)).second; },
                 [&](auto& m) { m[fresh.ts] = fresh; }});
  for (size_t i = 0; i < kAll.size(); i++) {
    const IndexDef d = kAll[i];
    const Row victim = base[(i + 1) * 1000];
    ops.push_back({std::string("delete via ") + d.name,
                   [d, victim](Table& t) { return t.DeleteRow(d.name, KeyOf(d, victim)); },
                   [victim](auto& m) { m.erase(victim.ts); }});
    const Row target = base[(i + 7) * 1000];
    const Row updated{60000 + i, "New" + std::to_string(i), static_cast<int16_t>(500 + i),
                      static_cast<int32_t>(5000 + i)};
    ops.push_back({std::string("update via ") + d.name,
                   [d, target, updated](Table& t) {
                     return t.UpdateRow(d.name, KeyOf(d, target), Values(updated));
                   },
                   [target, updated](auto& m) {
                     m.erase(target.ts);
                     m[updated.ts] = updated;
                   }});
  }

  auto expectState = [](Table& t, const std::map<uint64_t, Row>& m, const std::string& where) {
    EXPECT_EQ(t.TotalRows(), m.size()) << where;
    for (const auto& [ts, r] : m) {
      for (const IndexDef& d : kAll) {
        auto [vals, err] = t.SearchByIndex(d.name, KeyOf(d, r));
        EXPECT_FALSE(err) << where << ": " << d.name << " lost " << r;
        if (!err) {
          EXPECT_EQ(FromValues(vals), r) << where << ": " << d.name;
        }
      }
    }
  };

  for (const Op& op : ops) {
    std::map<uint64_t, Row> after = base;
    op.apply(after);
    for (int k = 1;; k++) {
      ASSERT_LT(k, 200) << op.label;
      const std::string where = op.label + ", read " + std::to_string(k) + " fails";
      fs.SetContents(path, image);
      auto [db, err] = DB::Open(path, opts);
      ASSERT_FALSE(err) << err.Message();
      Table& t = *db->GetTable("Rows");
      const int64_t before = fs.reads;
      fs.FailRead(k);
      Error opErr = op.run(t);
      const bool triggered = fs.reads - before >= k;
      fs.FailRead(0);
      if (!triggered) {
        EXPECT_FALSE(opErr) << where << ": " << opErr.Message();
      }
      const auto& want = opErr ? base : after;
      expectState(t, want, where);
      ASSERT_FALSE(db->Close());
      db.reset();
      auto [db2, err2] = DB::Open(path, opts);
      ASSERT_FALSE(err2) << err2.Message();
      expectState(*db2->GetTable("Rows"), want, where + ", reopened");
      ASSERT_FALSE(db2->Close());
      if (!triggered || HasFailure()) break;
    }
  }
}

// The first insert after an open trusts the row-id counter of a record whose page checksum
// held, instead of reading every data page to find the largest id stored.
TEST(RowMendsFaults, FirstInsertAfterOpenReadsNoOtherDataPages) {
  FaultFS fs;
  Options opts;
  opts.fs = &fs;
  opts.autoCommitDelay = std::chrono::nanoseconds(0);
  const std::string path = "counter.db";
  const uint64_t rows = 12000;  // about 40 data pages
  {
    auto [db, err] = DB::Open(path, opts);
    ASSERT_FALSE(err) << err.Message();
    auto [t, terr] = db->CreateTable("Rows", RowFields());
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex(kTime.name, kTime.kind, {kTime.field}));
    for (uint64_t i = 1; i <= rows; i++) {
      Row r{i * 1000, "R" + std::to_string(i), static_cast<int16_t>(i), static_cast<int32_t>(i)};
      ASSERT_FALSE(t->InsertRow(Values(r)).second);
    }
    ASSERT_FALSE(db->Close());
  }
  auto [db, err] = DB::Open(path, opts);
  ASSERT_FALSE(err) << err.Message();
  Table& t = *db->GetTable("Rows");
  const int64_t before = fs.reads;
  auto [id, ierr] = t.InsertRow(Values(Row{(rows + 1) * 1000, "Last", 1, 1}));
  ASSERT_FALSE(ierr) << ierr.Message();
  EXPECT_EQ(id, rows + 1);
  EXPECT_LE(fs.reads - before, 8) << "the first insert read the table's data pages";
  ASSERT_FALSE(db->Close());
}

// A holding index defined after a row was inserted never received it: updating that row
// through the older index still succeeds, whether or not its key changes.
TEST_F(RowMends, UpdateOfARowThatALaterIndexNeverReceived) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  Insert(Row{1000, "A", 1, 1});
  Insert(Row{2000, "B", 2, 2});
  ASSERT_FALSE(T()->CreateIndex(kPrimary.name, kPrimary.kind, {kPrimary.field}));
  const Row same{1000, "A2", 3, 3}, moved{3000, "B2", 4, 4};
  ASSERT_FALSE(T()->UpdateRow(kTime.name, Key64(1000), Values(same)));
  ASSERT_FALSE(T()->UpdateRow(kTime.name, Key64(2000), Values(moved)));
  Reopen();
  EXPECT_EQ(Find(kTime, Key64(1000)).first, same);
  EXPECT_EQ(Find(kTime, Key64(3000)).first, moved);
  EXPECT_EQ(Find(kTime, Key64(2000)).second, ErrFieldNotFound);
  EXPECT_EQ(T()->TotalRows(), 2u);
}

// Index definitions that name a field the table lacks: refused when created, and
// harmless when such a definition is read from the file.
TEST_F(RowMends, IndexFieldsOutsideTheTable) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  EXPECT_EQ(T()->CreateIndex("idx_bad", IndexTypeBTree, {9}), ErrIndexFieldNotInTable);
  EXPECT_EQ(T()->CreateIndex("idx_bad", IndexTypeBTree, {2, 4}), ErrIndexFieldNotInTable);
  EXPECT_EQ(T()->CreateIndex("idx_bad", IndexTypeBTree, {}), ErrIndexFieldCount);
  ASSERT_FALSE(T()->CreateIndex("idx_bad", IndexTypeBTree, {kBTree.field}));
  const Row a{1000, "A", 1, 1}, b{2000, "B", 2, 2};
  Insert(a);
  Insert(b);
  ASSERT_FALSE(db_->Close());
  db_.reset();

  // Point the definition's first field id past the table's fields, in every copy of the
  // record in the file (the name, its zero padding, the kind, the count, then the ids).
  std::vector<uint8_t> rec(24, 0);
  std::memcpy(rec.data(), "idx_bad", 7);
  rec.push_back(IndexTypeBTree);
  rec.push_back(1);
  rec.push_back(kBTree.field);
  std::string file;
  {
    std::ifstream in(path_, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string needle(rec.begin(), rec.end());
  int patched = 0;
  for (size_t at = file.find(needle); at != std::string::npos; at = file.find(needle, at + 1), patched++) {
    file[at + 26] = static_cast<char>(200);
  }
  ASSERT_GT(patched, 0);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  Options o;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto [db, err] = DB::Open(path_, o);
  if (err) {  // refusing the damaged catalog is sound too, as long as it says so
    EXPECT_TRUE(err.IsCorrupt()) << err.Message();
    return;
  }
  db_ = std::move(db);
  const Row c{3000, "C", 3, 3};
  Insert(c);
  ASSERT_FALSE(T()->UpdateRow(kTime.name, KeyOf(kTime, a), Values(Row{1000, "A2", 4, 4})));
  ASSERT_FALSE(T()->DeleteRow(kTime.name, KeyOf(kTime, b)));
  EXPECT_EQ(Find(kBTree, KeyOf(kBTree, c)).second, ErrFieldNotFound);
  EXPECT_EQ(T()->DeleteRow("idx_bad", KeyOf(kBTree, c)), ErrNotFound);
  EXPECT_EQ(Find(kTime, KeyOf(kTime, c)).first, c);
  EXPECT_EQ(Find(kTime, Key64(1000)).first, (Row{1000, "A2", 4, 4}));
  EXPECT_EQ(T()->TotalRows(), 2u);
}

}  // namespace
}  // namespace vorn::test
