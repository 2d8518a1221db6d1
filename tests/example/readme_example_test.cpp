// The README's example, as it stands there, so that it keeps compiling and working.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

#include "vorn/check.h"
#include "vorn/db.h"

namespace {
// Walks one row through insert, lookup, update and delete, then reopens the file to see that the
// remaining row was stored. Each Open or call returns a value with an error; ASSERT_FALSE on the
// error stops the test before a later line uses a value that was not delivered.
TEST(ReadmeExample, RunsAsShown) {
  using namespace vorn;
  // The process id keeps test runs going on at the same time off each other's file. Removing the
  // path first matters because ids get reused: a file left by an aborted run would already hold a
  // table "Ts".
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-" + std::to_string(::getpid()));
  std::filesystem::remove(path);

  auto [db, err] = DB::Open(path.string());
  ASSERT_FALSE(err) << err.Message();
  std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
  auto [table, terr] = db->CreateTable("Ts", fields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));

  // Name is a 32-byte field, so the value is a full buffer: five letters followed by 27 zero
  // bytes. The lookup below compares all 32 bytes, padding included.
  Bytes name(32, 0);
  std::copy_n("Alice", 5, name.begin());
  auto [id, ierr] = table->InsertRow({{"TS", uint64_t{1000}}, {"Name", name}, {"Age", int16_t{25}}});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(id, 1u);
  ASSERT_FALSE(table->Insert().Set("TS", uint64_t{2000}).Set("Age", int16_t{30}).Exec().second);

  // The key is the encoded form of the indexed field, so the type given here must match that of
  // TS. The same bytes then serve the search, the update and the delete.
  auto [key, kerr] = EncodeKey(FieldType_8byte, uint64_t{1000});
  ASSERT_FALSE(kerr);
  auto [row, serr] = table->SearchByIndex("idx_Ts", key);
  ASSERT_FALSE(serr);
  EXPECT_EQ(std::get<Bytes>(row[1].Value), name);
  ASSERT_FALSE(table->UpdateRow("idx_Ts", key, {{"TS", uint64_t{1000}}, {"Age", int16_t{26}}}));
  EXPECT_EQ(std::get<int16_t>(table->SearchByIndex("idx_Ts", key).first[2].Value), 26);
  ASSERT_FALSE(table->DeleteRow("idx_Ts", key));
  EXPECT_TRUE(table->SearchByIndex("idx_Ts", key).second == ErrFieldNotFound);
  ASSERT_FALSE(db->Commit());
  ASSERT_FALSE(db->Close());

  auto [again, aerr] = DB::Open(path.string());
  ASSERT_FALSE(aerr);
  ASSERT_NE(again->GetTable("Ts"), nullptr);
  // Two rows went in (TS 1000 and 2000) and the first was deleted, so one is left after reopening.
  EXPECT_EQ(again->GetTable("Ts")->TotalRows(), 1u);
  again.reset();
  std::filesystem::remove(path);
}

TEST(ReadmeExample, OptionsAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-opts-" + std::to_string(::getpid()));
  std::filesystem::remove(path);

  Options opts;
  // No expectation measures these settings; the test shows that Open accepts them and that inserts
  // and lookups work under them.
  opts.autoCommitDelay = std::chrono::milliseconds(200);
  opts.maxCommitDelay = std::chrono::seconds(2);
  opts.bufferPoolCapacity = 10000;
  opts.btreeFillFactor = 70;
  auto [tuned, terr2] = DB::Open(path.string(), opts);
  ASSERT_FALSE(terr2) << terr2.Message();
  auto [table, err] = tuned->CreateTable("Ts", std::vector<FieldInfo>{{FieldType_8byte, "TS"}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));
  // Both indexes cover field 0, so each insert below feeds the two of them, and the lookups go
  // through the tree one.
  ASSERT_FALSE(table->CreateIndex("idx_TsTree", IndexTypeBTree, {0}));
  for (uint64_t ts = 1; ts <= 3000; ts++) ASSERT_FALSE(table->InsertRow({{"TS", ts}}).second);
  auto [key, kerr] = EncodeKey(FieldType_8byte, uint64_t{1234});
  ASSERT_FALSE(kerr);
  EXPECT_FALSE(table->SearchByIndex("idx_TsTree", key).second);
  ASSERT_FALSE(tuned->Close());
  tuned.reset();

  Options ro;
  ro.readOnly = true;
  auto [reader, rerr] = DB::Open(path.string(), ro);
  ASSERT_FALSE(rerr) << rerr.Message();
  // The same handle refuses the insert but still answers the search. The key encoded earlier stays
  // usable because it is plain bytes, not tied to the closed database.
  EXPECT_TRUE(reader->GetTable("Ts")->InsertRow({{"TS", uint64_t{1}}}).second == ErrReadOnly);
  EXPECT_FALSE(reader->GetTable("Ts")->SearchByIndex("idx_TsTree", key).second);
  ASSERT_FALSE(reader->Close());
  reader.reset();
  std::filesystem::remove(path);
}

TEST(ReadmeExample, RetentionAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-ret-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto [db, err] = DB::Open(path.string());
  ASSERT_FALSE(err) << err.Message();
  auto [table, terr] = db->CreateTable("Ts", std::vector<FieldInfo>{{FieldType_8byte, "TS"}, {FieldType_2byte, "Age"}});
  ASSERT_FALSE(terr);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));
  ASSERT_FALSE(table->CreateIndex("idx_Age", IndexTypeBTree, {1}));
  // TS runs from 1000 to 7990 in steps of 10, which makes 700 rows. Age is TS / 10, so 100 to 799:
  // distinct for each row and within int16_t.
  for (uint64_t ts = 1000; ts < 8000; ts += 10) {
    ASSERT_FALSE(table->InsertRow({{"TS", ts}, {"Age", static_cast<int16_t>(ts / 10)}}).second);
  }

  // The upper bound is exclusive in both calls. This one takes 1000 to 1490, 50 rows; the next
  // takes 5000 to 5990, 100 rows, and leaves 6000 in place.
  auto [gone, derr] = table->DeleteBefore("idx_Ts", uint64_t{1500});          // rows with TS < 1500
  auto [mid, merr] = table->DeleteRange("idx_Ts", uint64_t{5000}, uint64_t{6000});  // 5000 <= TS < 6000

  ASSERT_FALSE(derr);
  ASSERT_FALSE(merr);
  EXPECT_EQ(gone, 50u);
  EXPECT_EQ(mid, 100u);
  EXPECT_EQ(table->TotalRows(), 700u - 150u);
  // Age 120 belonged to TS 1200, which the first delete removed through idx_Ts. Searching idx_Age
  // shows that the range delete also cleared the other index.
  auto [key, kerr] = EncodeKey(FieldType_2byte, int16_t{120});
  ASSERT_FALSE(kerr);
  EXPECT_TRUE(table->SearchByIndex("idx_Age", key).second == ErrFieldNotFound);
  ASSERT_FALSE(db->Close());
  db.reset();
  std::filesystem::remove(path);
}

TEST(ReadmeExample, ReadingBackAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-read-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto [db, err] = DB::Open(path.string());
  ASSERT_FALSE(err) << err.Message();
  std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
  auto [table, terr] = db->CreateTable("Ts", fields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));
  // One row per second over three hours, with TS in milliseconds: 10,800 rows, Age cycling from 0
  // to 49.
  for (uint64_t s = 0; s < 3 * 3600; s++) {
    ASSERT_FALSE(table->InsertRow({{"TS", s * 1000}, {"Age", static_cast<int16_t>(s % 50)}}).second);
  }

  std::vector<uint64_t> seen;
  // From is inclusive and To exclusive, so the row at 7,200,000 exists but is skipped. Descending
  // starts at 7,199,000, and the hundredth row is 99 seconds earlier, at 7,100,000.
  for (const RowView& row : table->Scan("idx_Ts").From(uint64_t{3'600'000}).To(uint64_t{7'200'000})
                                 .Descending().Limit(100)) {
    uint64_t ts = row.Uint(0);
    int64_t age = row.Int(2);
    EXPECT_EQ(age, static_cast<int64_t>((ts / 1000) % 50));
    seen.push_back(ts);
  }
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front(), 7'199'000u);
  EXPECT_EQ(seen.back(), 7'100'000u);
  auto [last, lerr] = table->Last("idx_Ts");
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<uint64_t>(last->Fields[0].Value), (3 * 3600 - 1) * 1000u);
  // The range is half-open: 1000, 2000, 3000 and 4000 count, 5000 does not.
  auto [n, cerr] = table->Count("idx_Ts", {1000, 5000});
  ASSERT_FALSE(cerr);
  EXPECT_EQ(n, 4u);
  // The empty range covers the whole table, and 10,800 seconds in buckets of 60,000 ms give 180
  // buckets.
  auto [buckets, aerr] = table->Aggregate("idx_Ts", {}, 60'000, "Age");
  ASSERT_FALSE(aerr);
  ASSERT_EQ(buckets.size(), 180u);
  EXPECT_EQ(buckets[0].Count, 60u);
  // The first bucket holds seconds 0 to 59. Age climbs from 0 to 49 and starts over, so the
  // maximum is 49 while the last value is 59 % 50 = 9.
  EXPECT_EQ(buckets[0].Max, 49);
  EXPECT_EQ(buckets[0].First, 0);
  EXPECT_EQ(buckets[0].Last, 9);
  // Here the key is passed as a plain integer, without EncodeKey.
  auto [alice, serr2] = table->SearchByIndex("idx_Ts", uint64_t{2000});
  ASSERT_FALSE(serr2);
  EXPECT_EQ(std::get<int16_t>(alice[2].Value), 2);
  ASSERT_FALSE(db->Close());
  db.reset();
  std::filesystem::remove(path);
}

TEST(ReadmeExample, TransactionsAndBatchesAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-tx-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto [db, err] = DB::Open(path.string());
  ASSERT_FALSE(err) << err.Message();
  std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
  auto [table, terr] = db->CreateTable("Ts", fields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));
  ASSERT_FALSE(table->InsertRow({{"TS", uint64_t{1000}}, {"Age", int16_t{25}}}).second);
  auto [key, kerr] = EncodeKey(FieldType_8byte, uint64_t{1000});

  {
    // The table calls below take no reference to tx; they belong to it by running between Begin
    // and Commit. The block ends its lifetime before the batch insert.
    auto [tx, txerr] = db->Begin();
    ASSERT_FALSE(txerr);
    ASSERT_FALSE(table->InsertRow({{"TS", uint64_t{3000}}, {"Age", int16_t{41}}}).second);
    ASSERT_FALSE(table->DeleteRow("idx_Ts", key));
    ASSERT_FALSE(tx.Commit());
  }
  std::vector<std::vector<FieldValue>> rows = {{{"TS", uint64_t{4000}}, {"Age", int16_t{1}}},
                                               {{"TS", uint64_t{4001}}, {"Age", int16_t{2}}}};
  auto [firstID, berr] = table->InsertRows(rows);
  ASSERT_FALSE(berr);
  // Rows 1000 and 3000 took ids 1 and 2. Deleting the first does not free its id, so the batch
  // starts at 3.
  EXPECT_EQ(firstID, 3u);
  {
    auto [app, aerr] = table->NewAppender({"TS", "Age"});
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(app.Append({uint64_t{5000}, int16_t{7}}));
    // Flush stores what the appender still holds, so that its row is in the total checked below.
    ASSERT_FALSE(app.Flush());
  }
  Error e = table->DeleteRow("idx_Ts", key);
  // The transaction already deleted this key. Comparing the kind rather than one error value
  // accepts any error of the not-found family.
  EXPECT_EQ(e.Kind(), ErrorKind::NotFound);
  // One row, plus one and minus one in the transaction, plus two from the batch and one from the
  // appender: 4.
  EXPECT_EQ(table->TotalRows(), 4u);
  ASSERT_FALSE(db->Close());
  std::filesystem::remove(path);
}

// The README's integrity check example.
TEST(ReadmeExample, CheckAsShown) {
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-check-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  {
    // The block closes and drops the handle before CheckFile opens the same path itself.
    auto [db, err] = vorn::DB::Open(path.string());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(db->CreateTable("Ts", std::vector<vorn::FieldInfo>{{vorn::FieldType_8byte, "TS"}}).second);
    ASSERT_FALSE(db->Close());
  }
  auto [report, err] = vorn::CheckFile(path.string());  // opens it read-only
  if (err) { /* missing, locked, not a Vorn file, unreadable */ }
  for (const vorn::CheckProblem& p : report.problems) std::cout << p.Text() << "\n";
  EXPECT_FALSE(err);
  EXPECT_TRUE(report.ok());
  std::filesystem::remove(path);
}

}  // namespace
