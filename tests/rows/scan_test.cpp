// The read side beyond plain scans: refused requests, first and last rows, counts and
// time-bucket aggregates against a model, typed keys, damage met during a scan, and a
// scan that leaves the database's lock free between its steps.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "tests/rows/table_fixture.h"

namespace vorn::test {
namespace {

// The time index holds the rows here. With no primary index in the list, repeated timestamps are
// accepted, which the count and bucket test depends on.
const std::vector<IndexDef> kAll = {kTime, kStr, kBTree, kCompose};

// Adds access to the pages beneath the Table API, so that a test can find a page of the time index
// and overwrite bytes in it.
class ScanTest : public TableDB {
 protected:
  internal::TableImpl& Impl() { return internal::TableImpl::Of(*T()); }
  const page::HandleDb& Handle() { return Impl().state.handle; }
  // The index must exist in the open table, since the lookup result is dereferenced at once.
  uint32_t EntryPage(const IndexDef& d) {
    return Impl().state.indexMeta.findIndexMetaByName(d.name)->EntryPage;
  }
  // Reads the whole page, lets fn change it in place and writes it back under the same id. A
  // failed read returns before fn runs, so a buffer of zeros is never saved over the page.
  void Patch(uint32_t id, const std::function<void(page::PageBuf&)>& fn) {
    page::PageBuf buf{};
    ASSERT_FALSE(Handle().ReadPage(id, buf));
    fn(buf);
    ASSERT_FALSE(Handle().SavePage(id, buf));
  }
  // The data page of the time index's chain entry i (on its entry page).
  uint32_t TimeDataPage(uint32_t i) {
    page::PageBuf buf{};
    EXPECT_FALSE(Handle().ReadPage(EntryPage(kTime), buf));
    page::ConstIndexHead hd{std::span<const uint8_t>(buf)};
    EXPECT_LT(i, hd.Count());
    // The page number is the last four bytes of an entry, big-endian, and entries start at byte
    // 32. With 12-byte entries, entry 1 starts at 44 and its page number at 52.
    return util::LoadBE32(buf, 32 + i * hd.EntryLen() + hd.EntryLen() - 4);
  }
};

TEST_F(ScanTest, RefusedRequestsSayWhy) {
  ASSERT_NE(MakeTable(kAll), nullptr);
  Insert({1000, "a", 1, 1});
  struct Case {
    const char* what;
    std::function<RowScan()> scan;
    Error want;
  };
  Table* t = T();
  const Case cases[] = {
      {"unknown index", [&] { return t->Scan("nope"); }, ErrIndexNotFound},
      {"prefix of a time index", [&] { return t->Scan(kTime.name).Prefix(Key::Raw(Bytes{0})); }, ErrScanKind},
      {"prefix of an integer tree", [&] { return t->Scan(kBTree.name).Prefix(Key(1)); }, ErrScanKind},
      {"range of a composite", [&] { return t->Scan(kCompose.name).From(Key(1)); }, ErrScanKind},
      {"equal with a bound", [&] { return t->Scan(kTime.name).Equal(uint64_t{1}).From(uint64_t{0}); }, ErrScanKind},
      {"byte key for an integer", [&] { return t->Scan(kTime.name).From("abc"); }, ErrKeyType},
      {"integer key for bytes", [&] { return t->Scan(kStr.name).From(Key(5)); }, ErrKeyType},
      {"out of the field's range", [&] { return t->Scan(kBTree.name).From(Key(100000)); }, ErrFieldValueRange},
      {"negative timestamp", [&] { return t->Scan(kTime.name).From(Key(-1)); }, ErrFieldValueRange},
      {"from above to", [&] { return t->Scan(kTime.name).From(uint64_t{5}).To(uint64_t{4}); }, ErrBoundsOrder},
      {"string longer than its field", [&] { return t->Scan(kStr.name).From(std::string(33, 'x')); },
       ErrFieldValueRange},
      // Encoded keys are taken as they are, but only of the field's width (as SearchByIndex
      // takes them): a longer or shorter one would match rows whose keys differ from it.
      {"encoded timestamp too long",
       [&] { return t->Scan(kTime.name).Equal(Key::Raw(Bytes{0, 0, 0, 0, 0, 0, 3, 0xE8, 0})); }, ErrKeyWrongLength},
      {"encoded timestamp too short", [&] { return t->Scan(kTime.name).From(Key::Raw(Bytes{0, 0, 0, 0, 0, 0, 3})); },
       ErrKeyWrongLength},
      {"encoded upper bound too long", [&] { return t->Scan(kTime.name).To(Key::Raw(Bytes(9, 0xFF))); },
       ErrKeyWrongLength},
      {"encoded name too short", [&] { return t->Scan(kStr.name).Equal(Key::Raw(Bytes{'a'})); }, ErrKeyWrongLength},
      {"encoded name too long", [&] { return t->Scan(kStr.name).From(Key::Raw(Bytes(40, 0))); }, ErrKeyWrongLength},
      {"encoded age too long", [&] { return t->Scan(kBTree.name).From(Key::Raw(Bytes{0, 0, 0})); }, ErrKeyWrongLength},
      {"encoded prefix longer than its field",
       [&] {
         Bytes p = NameKey("a");
         p.push_back(0);
         return t->Scan(kStr.name).Prefix(Key::Raw(p));
       },
       ErrFieldValueRange},
  };
  for (const Case& c : cases) {
    RowScan s = c.scan();
    size_t n = 0;
    for (const RowView& r : s) n += r.ID() != 0;
    EXPECT_EQ(n, 0u) << c.what;
    EXPECT_EQ(s.Err(), c.want) << c.what << ": " << s.Err().Message();
  }
  EXPECT_EQ(t->Aggregate(kTime.name, {}, 0, "Age").second, ErrBucketWidth);
  EXPECT_EQ(t->Aggregate(kTime.name, {5, 4}, 10, "Age").second, ErrBoundsOrder);
  EXPECT_EQ(t->Aggregate(kTime.name, {}, 10, "Name").second, ErrFieldNotInteger);
  EXPECT_EQ(t->Aggregate(kTime.name, {}, 10, "Nope").second, ErrFieldNotInteger);
  EXPECT_EQ(t->Aggregate(kBTree.name, {}, 10, "Age").second, ErrScanKind);
  EXPECT_EQ(t->Count("nope").second, ErrIndexNotFound);
  EXPECT_EQ(t->Count(kTime.name, {9, 3}).second, ErrBoundsOrder);
  EXPECT_EQ(t->Last(kStr.name).second, ErrScanKind);

  // A table without a time or primary index has no order for a whole-table scan.
  auto [bare, err] = db_->CreateTable("Bare", RowFields());
  ASSERT_FALSE(err);
  ASSERT_FALSE(bare->CreateIndex("b", IndexTypeBTree, {2}));
  RowScan s = bare->ScanAll();
  for (const RowView& r : s) (void)r;
  EXPECT_EQ(s.Err(), ErrNoRowIndex);
}

// A scan moved from is a scan of nothing, as a moved-from appender or transaction is an
// ended one: its setters, its loop and Err() must not reach the table through the state
// that moved away. Its new owner goes on as the scan would have.
TEST_F(ScanTest, AMovedFromScanIsEmptyAndSaysSo) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  for (uint64_t ts = 1; ts <= 3; ts++) Insert({ts, "r", 0, 0});
  RowScan s = T()->Scan(kTime.name);
  auto it = s.begin();
  ASSERT_FALSE(it == s.end());
  EXPECT_EQ(it->Uint(0), 1u);
  RowScan owner = std::move(s);
  s.From(uint64_t{2}).Limit(1).Descending();
  size_t n = 0;
  for (const RowView& r : s) n += r.ID() != 0;
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s.Err(), ErrClosed);
  std::vector<uint64_t> rest;
  for (++it; !(it == owner.end()); ++it) rest.push_back(it->Uint(0));
  EXPECT_EQ(rest, (std::vector<uint64_t>{2, 3}));
  EXPECT_FALSE(owner.Err());
}

// First, last, counts and aggregates over rows with repeated timestamps, against a model,
// before and after deletes and a reopen.
TEST_F(ScanTest, FirstLastCountAndBucketsAgreeWithModel) {
  ASSERT_NE(MakeTable(kAll), nullptr);
  // The fixed seed makes each run insert and delete the same rows.
  std::mt19937_64 rng(5);
  std::map<uint64_t, Row> model;
  for (int i = 0; i < 2500; i++) {
    // Timestamps run from 100 to 5099, so 2500 draws repeat some of them, and ages from -100 to
    // 99. The remainder becomes an int before the subtraction, because in unsigned arithmetic 5 -
    // 100 would wrap.
    Row r{100 + rng() % 5000, "n", static_cast<int16_t>(static_cast<int>(rng() % 200) - 100), 0};
    model[Insert(r)] = r;
  }
  // Deletes leave emptied slots and pages behind.
  for (int i = 0; i < 300; i++) {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    const uint64_t ts = it->second.ts;
    ASSERT_FALSE(T()->DeleteRow(kTime.name, Key(ts)));
    // A delete by timestamp takes one row, and the index chooses which. Scanning that timestamp
    // again shows the survivors: if ids 4 and 9 shared it and only 9 comes back, 4 leaves the
    // model.
    std::set<uint64_t> live;
    for (const RowView& v : T()->Scan(kTime.name).Equal(ts)) live.insert(v.ID());
    for (auto m = model.begin(); m != model.end(); ++m) {
      if (m->second.ts == ts && !live.count(m->first)) {
        model.erase(m);
        // The erase has invalidated m, and one delete removes one row, so the loop must stop here.
        break;
      }
    }
  }
  // Runs once on the live table and once after reopening, against the same model. A failed ASSERT
  // leaves only this lambda, so the callers wrap it to stop the test as well.
  auto check = [&] {
    // Order: (ts, id).
    std::vector<std::pair<uint64_t, uint64_t>> order;
    for (const auto& [id, r] : model) order.emplace_back(r.ts, id);
    std::sort(order.begin(), order.end());
    auto [first, ferr] = T()->First(kTime.name);
    ASSERT_FALSE(ferr) << ferr.Message();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ID, order.front().second);
    EXPECT_EQ(FromValues(first->Fields), model[order.front().second]);
    auto [last, lerr] = T()->Last(kTime.name);
    ASSERT_FALSE(lerr) << lerr.Message();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->ID, order.back().second);

    // Ranges include their start and exclude their end, and an absent bound is open. The list
    // covers the whole table, both bounds, each bound alone and an empty range.
    const TimeRange ranges[] = {{}, {1000, 2000}, {std::nullopt, 777}, {4321, std::nullopt}, {3000, 3000}};
    for (const TimeRange& tr : ranges) {
      uint64_t want = 0;
      for (const auto& [ts, id] : order) want += (!tr.from || ts >= *tr.from) && (!tr.to || ts < *tr.to);
      auto [n, cerr] = T()->Count(kTime.name, tr);
      ASSERT_FALSE(cerr) << cerr.Message();
      EXPECT_EQ(n, want);

      // Width 1 gives every distinct timestamp its own bucket, while the wider ones merge
      // neighbours.
      for (uint64_t width : {1ull, 60ull, 1000ull}) {
        std::map<uint64_t, Bucket> buckets;
        const uint64_t base = tr.from.value_or(0);
        for (const auto& [ts, id] : order) {
          if ((tr.from && ts < *tr.from) || (tr.to && ts >= *tr.to)) continue;
          const int64_t v = model[id].age;
          // Buckets are aligned to the start of the range, or to 0 without one. At width 60,
          // timestamp 4400 falls in bucket 4381 when the range starts at 4321, but in 4380 when it
          // has no start.
          const uint64_t start = base + (ts - base) / width * width;
          auto [it, fresh] = buckets.try_emplace(start);
          Bucket& b = it->second;
          // Minimum and maximum start from the first value, not from zero, or a bucket of ages -5
          // and -3 would report a maximum of 0. Count and sum start at zero because the lines
          // below add this row too. First is set only here, as the rows come in ascending order.
          if (fresh) b = Bucket{start, 0, v, v, 0, 0, v, v};
          b.Count++;
          b.Min = std::min(b.Min, v);
          b.Max = std::max(b.Max, v);
          b.Sum += v;
          b.Last = v;  // order is ascending
        }
        auto [got, aerr] = T()->Aggregate(kTime.name, tr, width, "Age");
        ASSERT_FALSE(aerr) << aerr.Message();
        // Stretches of time without rows yield no bucket on either side. The sizes must match
        // before the loop below indexes got, which it walks in ascending start order.
        ASSERT_EQ(got.size(), buckets.size()) << width;
        size_t i = 0;
        for (const auto& [start, b] : buckets) {
          const Bucket& g = got[i++];
          EXPECT_EQ(std::tie(g.Start, g.Count, g.Min, g.Max, g.Sum, g.First, g.Last),
                    std::tie(b.Start, b.Count, b.Min, b.Max, b.Sum, b.First, b.Last))
              << "bucket " << start << " width " << width;
          EXPECT_DOUBLE_EQ(g.Mean, static_cast<double>(b.Sum) / static_cast<double>(b.Count));
        }
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(check());
  Reopen();
  ASSERT_NO_FATAL_FAILURE(check());
}

// Rows in time order, three to a timestamp, fill pages whose ends alone answer First and
// Last: those must still be the lowest and highest (ts, id) of the live rows (as a full
// scan orders them) while rows are deleted from both ends, whole timestamps and single
// rows of one, down to an empty table, and after a reopen.
TEST_F(ScanTest, FirstAndLastOfRowsInOrderAsRowsGoFromBothEnds) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  constexpr uint64_t kStamps = 400;  // 1,200 rows of 55 bytes: several pages
  for (uint64_t t = 1; t <= kStamps; t++) {
    for (int k = 0; k < 3; k++) Insert({t * 10, "r" + std::to_string(k), 0, 0});
  }
  auto expectEnds = [&](const std::string& when) {
    std::vector<uint64_t> ids;
    for (const RowView& r : T()->Scan(kTime.name)) ids.push_back(r.ID());
    auto [first, ferr] = T()->First(kTime.name);
    auto [last, lerr] = T()->Last(kTime.name);
    ASSERT_FALSE(ferr || lerr) << when;
    ASSERT_EQ(first.has_value(), !ids.empty()) << when;
    ASSERT_EQ(last.has_value(), !ids.empty()) << when;
    if (ids.empty()) return;
    EXPECT_EQ(first->ID, ids.front()) << when;
    EXPECT_EQ(last->ID, ids.back()) << when;
  };
  ASSERT_NO_FATAL_FAILURE(expectEnds("full"));
  // Deletes one row of the lowest (or highest) timestamp left; false when none is left.
  uint64_t lo = 1, hi = kStamps;
  auto dropLow = [&] {
    for (; lo <= hi; lo++) {
      if (!T()->DeleteRow(kTime.name, Key(lo * 10))) return true;
    }
    return false;
  };
  auto dropHigh = [&] {
    for (; hi >= lo; hi--) {
      if (!T()->DeleteRow(kTime.name, Key(hi * 10))) return true;
    }
    return false;
  };
  for (int step = 0; dropLow(); step++) {
    if (step % 2 == 1) dropHigh();
    if (step % 5 == 4) {  // the whole highest timestamp
      while (!T()->DeleteRow(kTime.name, Key(hi * 10))) {
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectEnds("step " + std::to_string(step)));
    if (step == 100) {
      Reopen();
      ASSERT_NO_FATAL_FAILURE(expectEnds("reopened"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectEnds("empty"));
}

TEST_F(ScanTest, FirstAndLastOfAnEmptyIndexAreAbsent) {
  ASSERT_NE(MakeTable(kAll), nullptr);
  // An empty index is not an error: the call succeeds and the optional is empty.
  auto [first, err] = T()->First(kTime.name);
  EXPECT_FALSE(err);
  EXPECT_FALSE(first.has_value());
  auto [buckets, aerr] = T()->Aggregate(kTime.name, {}, 60, "Age");
  EXPECT_FALSE(aerr);
  EXPECT_TRUE(buckets.empty());
}

// A field number past the row's fields (Find's -1 for a name the row lacks, say) and a
// view of no row read as nothing: no exception and no crash leave the library.
TEST_F(ScanTest, ARowViewOutsideItsFieldsReadsAsNothing) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  Insert({1000, "alice", -3, 7});
  RowScan s = T()->Scan(kTime.name);
  size_t rows = 0;
  for (const RowView& r : s) {
    rows++;
    ASSERT_EQ(r.FieldCount(), 4u);
    EXPECT_EQ(r.Find("Nope"), -1);
    for (size_t i : {size_t{4}, static_cast<size_t>(r.Find("Nope"))}) {
      EXPECT_EQ(r.Name(i), "");
      EXPECT_EQ(r.Type(i), 0);
      EXPECT_TRUE(r.Raw(i).empty());
      EXPECT_EQ(r.Get(i), Value(Bytes()));
      EXPECT_EQ(r.Int(i), 0);
      EXPECT_EQ(r.Uint(i), 0u);
    }
    EXPECT_EQ(r.Int(2), -3);  // the fields themselves as before
  }
  ASSERT_FALSE(s.Err()) << s.Err().Message();
  EXPECT_EQ(rows, 1u);
  const RowView none;
  EXPECT_EQ(none.FieldCount(), 0u);
  EXPECT_EQ(none.Name(0), "");
  EXPECT_EQ(none.Type(0), 0);
  EXPECT_TRUE(none.Raw(0).empty());
  EXPECT_EQ(none.Int(0), 0);
  EXPECT_TRUE(none.Fields().empty());
}

// Searches, updates and deletes take typed keys; the encoded form still works.
TEST_F(ScanTest, TypedKeysReachTheSameRowsAsEncodedOnes) {
  ASSERT_NE(MakeTable({kTime, kStr, kBTree}), nullptr);
  Insert({1000, "alice", -3, 7});
  Insert({2000, "bob", 20, 8});

  auto byTs = T()->SearchByIndex(kTime.name, uint64_t{2000});
  ASSERT_FALSE(byTs.second) << byTs.second.Message();
  EXPECT_EQ(FromValues(byTs.first).name, "bob");
  // A negative age must reach its row through the typed key, so the sign has to survive encoding.
  auto byAge = T()->SearchByIndex(kBTree.name, -3);
  ASSERT_FALSE(byAge.second) << byAge.second.Message();
  EXPECT_EQ(FromValues(byAge.first).name, "alice");
  auto byName = T()->SearchByIndex(kStr.name, "bob");
  ASSERT_FALSE(byName.second) << byName.second.Message();
  EXPECT_EQ(FromValues(byName.first).ts, 2000u);
  EXPECT_FALSE(T()->SearchByIndex(kTime.name, Key64(1000)).second);  // encoded bytes

  EXPECT_EQ(T()->SearchByIndex(kTime.name, "x").second, ErrKeyType);
  // Ages are 16-bit, so 40000 is above the limit of 32767. It must be refused, not wrapped to
  // -25536 and searched for as an absent key.
  EXPECT_EQ(T()->SearchByIndex(kBTree.name, 40000).second, ErrFieldValueRange);
  EXPECT_EQ(T()->SearchByIndex("nope", uint64_t{1}).second, ErrIndexNotFound);

  // The row is found by name, but its timestamp and age both change, so the other two indexes must
  // move their entries. The search by 1500 below checks this for the time index.
  ASSERT_FALSE(T()->UpdateRow(kStr.name, "alice", {{"TS", uint64_t{1500}}, {"Name", NameKey("alice")}, {"Age", int16_t{4}}}));
  auto moved = T()->SearchByIndex(kTime.name, uint64_t{1500});
  ASSERT_FALSE(moved.second);
  EXPECT_EQ(FromValues(moved.first).age, 4);
  ASSERT_FALSE(T()->DeleteRow(kBTree.name, 20));
  EXPECT_EQ(T()->SearchByIndex(kStr.name, "bob").second, ErrFieldNotFound);
  EXPECT_EQ(T()->DeleteRow(kBTree.name, Key("no")), ErrKeyType);
}

// A damaged page met during a scan ends it with the corrupt-page error, after the rows
// before it.
TEST_F(ScanTest, DamageEndsTheScanWithCorruptError) {
  ASSERT_NE(MakeTable({kTime, kBTree}), nullptr);
  // Each age from 0 to 49 repeats 24 times across the whole time span, so a scan by age has to
  // resolve rows on the page damaged below. The row count must also be large enough to give the
  // time index a second data page.
  for (uint64_t i = 0; i < 1200; i++) Insert({1000 + i, "r", static_cast<int16_t>(i % 50), 0});
  const uint32_t second = TimeDataPage(1);
  ASSERT_NE(second, 0u);
  struct Case {
    const char* what;
    std::function<void(page::PageBuf&)> damage;
  };
  const Case cases[] = {
      {"data page kind", [](page::PageBuf& b) { b[0] = 9; }},
      {"slot length past the data end", [](page::PageBuf& b) { util::StoreLE32(b, 40, 0x7FFF); }},
  };
  for (const Case& c : cases) {
    page::PageBuf saved{};
    // The intact page is kept and put back at the end of each round, so that one kind of damage is
    // not laid over another.
    ASSERT_FALSE(Handle().ReadPage(second, saved));
    Patch(second, c.damage);
    for (bool desc : {false, true}) {
      RowScan s = T()->Scan(kTime.name).Descending(desc);
      uint64_t n = 0;
      for (const RowView& r : s) n += r.ID() != 0;
      EXPECT_TRUE(s.Err().IsCorrupt()) << c.what << ": " << s.Err().Message();
      // Rows on the damaged page cannot be returned from either direction, so the count stays
      // below the total.
      EXPECT_LT(n, 1200u) << c.what;
    }
    // Reached through a secondary index (resolved in the damaged pages) and by aggregates.
    RowScan sec = T()->Scan(kBTree.name);
    for (const RowView& r : sec) (void)r;
    EXPECT_TRUE(sec.Err().IsCorrupt()) << c.what << ": " << sec.Err().Message();
    EXPECT_TRUE(T()->Aggregate(kTime.name, {}, 60, "Age").second.IsCorrupt()) << c.what;
    // A count must fail as well, not return the number of rows it could still read.
    EXPECT_TRUE(T()->Count(kTime.name).second.IsCorrupt()) << c.what;
    ASSERT_FALSE(Handle().SavePage(second, saved));
  }

  // Chain entries out of order.
  Patch(EntryPage(kTime), [](page::PageBuf& b) { util::StoreBE64(b, 32 + 12, 1); });
  RowScan s = T()->Scan(kTime.name);
  for (const RowView& r : s) (void)r;
  EXPECT_TRUE(s.Err().IsCorrupt()) << s.Err().Message();
}

// One timestamp held by more rows than a data page and a batch take: the rows come in id
// order both ways, with and without a limit, and the neighbours stay in place.
TEST_F(ScanTest, OneTimestampOverManyPages) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  std::vector<uint64_t> ids;
  Insert({5, "before", 0, 0});
  // Ids grow with each insert, so this list is already in the order an ascending scan must return.
  for (int i = 0; i < 2500; i++) ids.push_back(Insert({7, "same", 0, 0}));
  Insert({9, "after", 0, 0});
  for (bool desc : {false, true}) {
    for (uint64_t limit : {0ull, 1ull, 1500ull}) {
      std::vector<uint64_t> got;
      RowScan s = T()->Scan(kTime.name).Equal(uint64_t{7}).Descending(desc).Limit(limit);
      for (const RowView& r : s) got.push_back(r.ID());
      ASSERT_FALSE(s.Err()) << s.Err().Message();
      std::vector<uint64_t> want = ids;
      // Reversing comes before cutting, because a limit counts from the scan's own starting end:
      // descending with limit 1 must give the newest id, not the oldest.
      if (desc) std::reverse(want.begin(), want.end());
      if (limit != 0) want.resize(limit);
      EXPECT_EQ(got, want) << "desc " << desc << " limit " << limit;
    }
  }
  auto [first, ferr] = T()->First(kTime.name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(FromValues(first->Fields).name, "before");
  auto [last, lerr] = T()->Last(kTime.name);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(FromValues(last->Fields).name, "after");
}

// A scan between its steps leaves the lock free: another thread commits and inserts while
// the loop is paused, and the scan goes on without returning a row twice.
TEST_F(ScanTest, PausedScanLeavesTheLockFree) {
  ASSERT_NE(MakeTable({kTime}), nullptr);
  for (uint64_t i = 0; i < 3000; i++) Insert({10 * i, "r", 0, 0});
  std::set<uint64_t> ids;
  uint64_t n = 0;
  for (const RowView& r : T()->Scan(kTime.name)) {
    // True once, at the sixth row, when the scan stands at timestamp 50.
    if (n++ == 5) {
      std::thread other([&] {
        EXPECT_FALSE(db_->Commit());
        // Timestamp 5 sorts between the rows at 0 and 10, which the scan has already passed.
        EXPECT_FALSE(T()->InsertRow(Values({5, "late", 0, 0})).second);
      });
      // The loop waits here for the other thread. If the scan held the lock between steps, neither
      // could go on and the test would hang instead of failing an expectation.
      other.join();
    }
    EXPECT_TRUE(ids.insert(r.ID()).second);
  }
  // The scan's error is not read, so this bound is what catches a scan that ended early. The late
  // row need not be returned, hence at least 3000.
  EXPECT_GE(ids.size(), 3000u);
}

}  // namespace
}  // namespace vorn::test
