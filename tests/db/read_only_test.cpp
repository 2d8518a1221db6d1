// Read-only databases, and the lock that keeps two writers off one file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "db/db_impl.h"
#include "tests/support/fault_fs.h"
#include "vorn/db.h"
#include "vorn/inserter.h"

namespace vorn::core {
namespace {

using test::FaultFS;

const std::string kPath = "/db/ro.vorn";
const std::vector<FieldInfo> kFields = {{FieldType_8byte, "TS"}, {FieldType_4byte, "V"}};

// The options keep only a pointer to fs, so each test declares its FaultFS before the database and
// thereby destroys it after.
Options Opts(FaultFS& fs, bool readOnly) {
  Options o;
  o.fs = &fs;
  o.readOnly = readOnly;
  o.autoCommitDelay = std::chrono::milliseconds(1);  // a timer, were one started, would fire at once
  return o;
}

// A file with table "T" (time index "idx") holding rows 1..3.
void MakeFile(FaultFS& fs) {
  auto [db, err] = DB::Open(kPath, Opts(fs, false));
  ASSERT_FALSE(err);
  auto [t, terr] = db->CreateTable("T", kFields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(t->CreateIndex("idx", IndexTypeTime, {0}));
  for (uint64_t ts = 1; ts <= 3; ts++) ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"V", int32_t(ts)}}).second);
  // Closing commits, so the table, the index and the three rows are in the file before a caller
  // takes its snapshot.
  ASSERT_FALSE(db->Close());
}

TEST(ReadOnlyTest, EveryWriteIsRefusedReadsWorkAndTheFileStaysAsItWas) {
  FaultFS fs;
  MakeFile(fs);
  // A failed ASSERT in MakeFile returns from that helper alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> before = fs.Contents(kPath);
  // The counters catch what comparing contents cannot: a write that puts the same bytes back, or a
  // bare sync.
  const int64_t writes = fs.writes, syncs = fs.syncs;

  auto [opened, err] = DB::Open(kPath, Opts(fs, true));
  ASSERT_FALSE(err) << err.Message();
  DB* db = opened.get();
  EXPECT_EQ(internal::DBImpl::Of(*db).timer, nullptr) << "a read-only database has no commit timer";
  Table* t = db->GetTable("T");
  ASSERT_NE(t, nullptr);
  // Row 2 exists, and the other calls use an unused table name, index name and timestamp, so a
  // missing row or a duplicate cannot be what refuses them.
  const Bytes key = util::EncodeBE64(2);
  const std::pair<const char*, std::function<Error()>> refused[] = {
      {"CreateTable", [&] { return db->CreateTable("U", kFields).second; }},
      {"CreateIndex", [&] { return t->CreateIndex("idx2", IndexTypeBTree, {1}); }},
      {"InsertRow", [&] { return t->InsertRow({{"TS", uint64_t{9}}}).second; }},
      {"Inserter", [&] { return t->Insert().Set("TS", uint64_t{9}).Exec().second; }},
      {"UpdateRow", [&] { return t->UpdateRow("idx", key, {{"TS", uint64_t{2}}, {"V", int32_t{7}}}); }},
      {"DeleteRow", [&] { return t->DeleteRow("idx", key); }},
  };
  for (const auto& [name, call] : refused) EXPECT_TRUE(call() == ErrReadOnly) << name;

  EXPECT_EQ(db->Tables().size(), 1u);
  EXPECT_EQ(t->TotalRows(), 3u);
  auto [row, serr] = t->SearchByIndex("idx", key);
  ASSERT_FALSE(serr);
  // V is still 2, not the 7 of the refused update, and finding the row at all shows that the
  // delete did nothing.
  EXPECT_EQ(std::get<int32_t>(row[1].Value), 2);
  EXPECT_FALSE(db->Commit()) << "nothing is pending, so there is nothing to refuse";
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(db->Commit() == ErrClosed);

  // Compared after Close, so that anything written while closing would count too.
  EXPECT_EQ(fs.Contents(kPath), before);
  EXPECT_EQ(fs.writes, writes);
  EXPECT_EQ(fs.syncs, syncs);
}

TEST(ReadOnlyTest, ASecondWriterIsLockedOut) {
  FaultFS fs;
  auto [db, err] = DB::Open(kPath, Opts(fs, false));
  ASSERT_FALSE(err);
  auto [other, oerr] = DB::Open(kPath, Opts(fs, false));
  EXPECT_TRUE(oerr == ErrLocked) << oerr.Message();
  EXPECT_EQ(other, nullptr);
  // The db object lives on until the test ends, so the next open succeeds only if Close itself
  // gives up the lock, not the destructor.
  ASSERT_FALSE(db->Close());
  auto [after, aerr] = DB::Open(kPath, Opts(fs, false));
  EXPECT_FALSE(aerr) << "Close released the lock: " << aerr.Message();
}

}  // namespace
}  // namespace vorn::core
