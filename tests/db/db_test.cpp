// The database handle: creating and reopening files, tables that survive a reopen, what
// Commit and Close do, and files that are refused.
#include "db/db_impl.h"
#include "rows/table_impl.h"
#include "vorn/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "index/btree/check.h"
#include "tests/support/fault_fs.h"

namespace vorn::core {
namespace {

using test::FaultFS;

const std::string kPath = "/db/test.vorn";

Options Opts(FaultFS& fs) {
  Options o;
  o.fs = &fs;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  return o;
}

const std::vector<FieldInfo> kFields = {
    {FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

Bytes Key(uint64_t ts) { return util::EncodeBE64(ts); }

TEST(DBTest, NewFileGetsHeaderAndEmptyCatalog) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().TablePage, 2u);
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().NextFreePage, 3u);
  EXPECT_TRUE(db->Tables().empty());
  const uint64_t txn = internal::DBImpl::Of(*db).Header().NextTxnID;
  ASSERT_FALSE(db->Close());
  // The catalog page reached the file with the commit of Close.
  auto [again, err2] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err2);
  EXPECT_EQ(internal::DBImpl::Of(*again).Header().TablePage, 2u);
  // Nothing changed: a commit writes nothing and uses no transaction id.
  const uint64_t before = internal::DBImpl::Of(*again).Header().NextTxnID;
  EXPECT_FALSE(again->Commit());
  EXPECT_EQ(internal::DBImpl::Of(*again).Header().NextTxnID, before);
  EXPECT_GE(before, txn);
}

// A value changed on disk inside a stored row (a name's byte) is reported as corruption by
// the first search that reads its page, never returned as the row.
TEST(DBTest, AValueChangedOnDiskIsCorruptNotAnAnswer) {
  FaultFS fs;
  {
    auto [db, err] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err);
    auto [t, terr] = db->CreateTable("Ts", kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    const std::string name = "zebra-crossing";
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{7}}, {"Name", Bytes(name.begin(), name.end())}})
                     .second);
    ASSERT_FALSE(db->Close());
  }
  std::vector<uint8_t> file = fs.Contents(kPath);
  const std::string needle = "zebra";
  auto it = std::search(file.begin(), file.end(), needle.begin(), needle.end());
  ASSERT_NE(it, file.end());
  it[2] = 'X';
  fs.SetContents(kPath, file);
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err) << err.Message();
  auto [vals, serr] = db->GetTable("Ts")->SearchByIndex("idx_Ts", Key(7));
  EXPECT_TRUE(serr.IsCorrupt()) << serr.Message();
}

TEST(DBTest, TablesIndexesAndCountersSurviveReopen) {
  FaultFS fs;
  int64_t modified = 0;
  {
    auto [db, err] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err);
    const int64_t created = internal::DBImpl::Of(*db).Header().ModifyTime;
    auto [t, terr] = db->CreateTable("Ts", kFields);
    ASSERT_FALSE(terr);
    EXPECT_EQ(internal::DBImpl::Of(*db).Header().TableCount, 1u);
    EXPECT_GE(internal::DBImpl::Of(*db).Header().ModifyTime, created);
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("idx_Age", IndexTypeBTree, {2}));
    auto [t2, terr2] = db->CreateTable("Other", std::vector<FieldInfo>{{FieldType_4byte, "X"}});
    ASSERT_FALSE(terr2);
    modified = internal::DBImpl::Of(*db).Header().ModifyTime;
    for (uint64_t ts = 1; ts <= 50; ts++)
      ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ts}, {"Age", int16_t(ts % 7)}}).second);
    // Closed by the destructor, which commits.
  }
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().TableCount, 2u);
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().ModifyTime, modified);
  ASSERT_EQ(db->Tables().size(), 2u);
  Table* t = db->GetTable("Ts");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db->GetTable("Nope"), nullptr);
  EXPECT_EQ(t->TotalRows(), 50u);
  const core::TableState& state = internal::TableImpl::Of(*t).state;
  ASSERT_EQ(state.Field.size(), 3u);
  EXPECT_EQ(state.Field[1].FieldName, "Name");
  ASSERT_EQ(state.indexMeta.Metas().size(), 2u);
  auto [vals, serr] = t->SearchByIndex("idx_Ts", Key(17));
  ASSERT_FALSE(serr);
  EXPECT_EQ(std::get<uint64_t>(vals[0].Value), 17u);
  // Ids continue after the reopen; the secondary index still resolves rows.
  auto [id, ierr] = t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{51}}});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(id, 51u);
  Bytes age(2);
  util::StoreBE16(age, 0, 3);
  auto [byAge, aerr] = t->SearchByIndex("idx_Age", age);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(std::get<int16_t>(byAge[2].Value), 3);
  // A name that exists is refused, and refusing changed nothing.
  EXPECT_TRUE(db->CreateTable("Ts", kFields).second == ErrTableExists);
  EXPECT_EQ(internal::DBImpl::Of(*db).Header().TableCount, 2u);
}

TEST(DBTest, IndexDefinitionsTheTableCannotServeAreRefused) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("Ts", kFields);
  ASSERT_FALSE(terr);
  struct Case {
    IndexType typ;
    std::vector<uint8_t> fields;
    Error want;
  } cases[] = {
      {IndexTypeTime, {1}, ErrRowIndexNotFirstField},
      {IndexTypePrimary, {2, 0}, ErrRowIndexNotFirstField},
      {IndexTypeBTree, {3}, ErrIndexFieldNotInTable},
      {IndexTypeBTree, {}, ErrIndexFieldCount},
  };
  for (const Case& c : cases) {
    Error e = t->CreateIndex("idx", c.typ, c.fields);
    EXPECT_TRUE(e == c.want) << int(c.typ) << ": " << e.Message();
  }
  EXPECT_TRUE(internal::TableImpl::Of(*t).state.indexMeta.Metas().empty());
  EXPECT_FALSE(t->CreateIndex("idx", IndexTypeBTree, {2}));
}

// A table is refused when its rows would not fit a data page; one whose rows just fit
// holds a row through a time and a primary index, and the file opens again with both.
TEST(DBTest, RowsWiderThanAPageAreRefusedAndTheWidestReopen) {
  // TS, 63 fields of 256 bytes and three of 128, 64 and 2: 9 + 8 + 16128 + 194 = 16339
  // bytes stored, the most a data page takes; a 64th wide field is over the page itself.
  auto fields = [](size_t wide) {
    std::vector<FieldInfo> f = {{FieldType_8byte, "TS"}};
    for (size_t i = 0; i < wide; i++) f.push_back({FieldType_256byte, "f" + std::to_string(i)});
    f.push_back({FieldType_128byte, "a"});
    f.push_back({FieldType_64byte, "b"});
    f.push_back({FieldType_2byte, "c"});
    return f;
  };
  FaultFS fs;
  {
    auto [db, err] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err);
    EXPECT_EQ(db->CreateTable("Wider", fields(64)).second, ErrRowWiderThanPage);
    auto [t, terr] = db->CreateTable("Wide", fields(63));
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    ASSERT_FALSE(t->CreateIndex("pk", IndexTypePrimary, {0}));
    ASSERT_FALSE(t->InsertRow({{"TS", uint64_t{7}}, {"f62", Bytes(256, 'z')}}).second);
    ASSERT_FALSE(db->Close());
  }
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(db->Tables().size(), 1u);
  auto [vals, serr] = db->GetTable("Wide")->SearchByIndex("pk", Key(7));
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(std::get<Bytes>(vals[63].Value), Bytes(256, 'z'));
}

TEST(DBTest, ClosedDatabaseRefusesWork) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("Ts", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(db->Commit() == ErrClosed);
  EXPECT_TRUE(db->CreateTable("B", kFields).second == ErrClosed);
  EXPECT_TRUE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{1}}}).second == ErrClosed);
}

TEST(DBTest, ForeignAndShortFilesAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> foreign(4096 + 16384, 0x5A);
  const Case cases[] = {{"short", std::vector<uint8_t>(100, 0)}, {"foreign", foreign}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFS fs;
    fs.SetContents(kPath, c.bytes);
    auto [db, err] = DB::Open(kPath, Opts(fs));
    EXPECT_TRUE(err);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(fs.Contents(kPath), c.bytes);
  }
}

TEST(DBTest, DamagedCatalogIsRefused) {
  FaultFS fs;
  {
    auto [db, err] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err);
    ASSERT_FALSE(db->CreateTable("Ts", kFields).second);
  }
  std::vector<uint8_t> file = fs.Contents(kPath);
  // The catalog page (page 2) claims more bytes in use than a page has.
  const size_t page2 = 4096 + 16384;
  util::StoreLE32(std::span<uint8_t>(file).subspan(page2), 16, 70000);
  // A log area left past the allocated pages, as a crash leaves one: a close would trim it.
  file.resize(file.size() + 2 * 16384, 0xEE);
  fs.SetContents(kPath, file);
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsCorrupt()) << err.Message();
  // The refused open gave the file up without a byte written: no commit, no trim.
  EXPECT_EQ(fs.Contents(kPath), file);
}

// A commit whose table counters cannot be written back does not go on without them, not
// even the one Close runs: rows committed with a stale NextRowID would see their ids
// handed out again. The catalog page is read back from the file (no page cache), and
// that read fails.
TEST(DBTest, CloseWhoseCountersCannotBeSavedCommitsNothing) {
  FaultFS fs;
  Options o = Opts(fs);
  o.bufferPoolCapacity = 0;
  {
    auto [db, err] = DB::Open(kPath, o);
    ASSERT_FALSE(err);
    auto [t, terr] = db->CreateTable("Ts", kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    for (uint64_t ts = 1; ts <= 3; ts++) ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ts}}).second);
    ASSERT_FALSE(db->Close());
  }
  {
    auto [db, err] = DB::Open(kPath, o);
    ASSERT_FALSE(err);
    Table* t = db->GetTable("Ts");
    for (uint64_t ts = 4; ts <= 5; ts++) ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", ts}}).second);
    fs.FailRead(1);
    EXPECT_EQ(db->Close().Errno(), EIO);
  }
  auto [db, err] = DB::Open(kPath, o);
  ASSERT_FALSE(err);
  Table* t = db->GetTable("Ts");
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_TRUE(t->SearchByIndex("idx_Ts", Key(4)).second == ErrFieldNotFound) << "rows committed without their counters";
  auto [id, ierr] = t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{9}}});
  ASSERT_FALSE(ierr) << ierr.Message();
  EXPECT_EQ(id, 4u);
}

// Reading a table's name and row count waits for the database lock like every other
// call, so it never races a writer or a commit on another thread.
TEST(DBTest, TableAccessorsTakeTheDatabaseLock) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err);
  auto [created, terr] = db->CreateTable("Ts", kFields);
  ASSERT_FALSE(terr);
  Table* t = created;
  const std::pair<const char*, std::function<void()>> accessors[] = {
      {"TotalRows", [t] { (void)t->TotalRows(); }},
      {"Name", [t] { (void)t->Name(); }},
  };
  for (const auto& accessor : accessors) {
    SCOPED_TRACE(accessor.first);
    const std::function<void()>& call = accessor.second;
    std::atomic<bool> returned{false};
    std::unique_lock<std::recursive_mutex> lk(internal::DBImpl::Of(*db).ctx.mu);
    std::thread reader([&] {
      call();
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << "returned while another thread held the database lock";
    lk.unlock();
    reader.join();
    EXPECT_TRUE(returned);
  }
}

TEST(DBTest, FailedCommitKeepsChangesForTheNextOne) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("Ts", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{5}}}).second);
  fs.FailSync(1);
  EXPECT_TRUE(db->Commit());
  EXPECT_FALSE(db->Commit());
  ASSERT_FALSE(db->Close());
  auto [again, err2] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err2);
  EXPECT_FALSE(again->GetTable("Ts")->SearchByIndex("idx_Ts", Key(5)).second);
}

// A Close whose commit fails before its commit point (the first write of the commit
// fails) reports it and leaves the file at its last commit, as promised: the store's own
// close must not retry the commit behind the error, or a caller that redoes its work on
// the error writes every row twice.
TEST(DBTest, FailedCloseLeavesTheFileAtItsLastCommit) {
  FaultFS fs;
  {
    auto [db, err] = DB::Open(kPath, Opts(fs));
    ASSERT_FALSE(err);
    auto [t, terr] = db->CreateTable("Ts", kFields);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(t->CreateIndex("idx_Ts", IndexTypeTime, {0}));
    ASSERT_FALSE(db->Commit());
    ASSERT_FALSE(t->InsertRow(std::vector<FieldValue>{{"TS", uint64_t{5}}}).second);
    fs.FailWrite(1);
    EXPECT_EQ(db->Close().Errno(), EIO);
    EXPECT_FALSE(db->Close()) << "closing twice";
  }
  auto [again, err2] = DB::Open(kPath, Opts(fs));
  ASSERT_FALSE(err2);
  Table* t = again->GetTable("Ts");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), 0u) << "Close reported an error yet committed the row";
  EXPECT_TRUE(t->SearchByIndex("idx_Ts", Key(5)).second == ErrFieldNotFound);
  auto [report, cerr] = again->Check();
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(report.ok());
}

// The fill factor of Options reaches the trees of every table: splitting at half a page
// leaves about twice the leaves of splitting at a full one.
TEST(DBTest, FillFactorOptionShapesTheTrees) {
  auto leavesWith = [](int fillFactor) -> uint64_t {
    FaultFS fs;
    Options o = Opts(fs);
    o.btreeFillFactor = fillFactor;
    auto [db, err] = DB::Open(kPath, o);
    EXPECT_FALSE(err);
    auto [t, terr] = db->CreateTable("Ts", kFields);
    EXPECT_FALSE(terr);
    EXPECT_FALSE(t->CreateIndex("idx", IndexTypeBTree, {0}));
    // A time index holds the rows (a table without one refuses them).
    EXPECT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
    for (uint64_t ts = 1; ts <= 5000; ts++) EXPECT_FALSE(t->InsertRow({{"TS", ts}}).second);
    const TableState& state = internal::TableImpl::Of(*t).state;
    btree::TreeReport r =
        btree::CheckSecondaryTree(state.handle, state.indexMeta.Metas().front().EntryPage);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.entries, 5000u);
    return r.leaves;
  };
  const uint64_t full = leavesWith(100), half = leavesWith(50);
  EXPECT_GE(full, 5u);
  EXPECT_GE(half, full * 3 / 2) << "full: " << full << ", half: " << half;
}

}  // namespace
}  // namespace vorn::core
