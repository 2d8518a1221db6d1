// The README's example, as it stands there, so that it keeps compiling and working.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "vorn/check.h"
#include "vorn/db.h"

namespace {

TEST(ReadmeExample, RunsAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-" + std::to_string(::getpid()));
  std::filesystem::remove(path);

  auto [db, err] = DB::Open(path.string());
  ASSERT_FALSE(err) << err.Message();
  std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
  auto [table, terr] = db->CreateTable("Ts", fields);
  ASSERT_FALSE(terr);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));

  Bytes name(32, 0);
  std::copy_n("Alice", 5, name.begin());
  auto [id, ierr] = table->InsertRow({{"TS", uint64_t{1000}}, {"Name", name}, {"Age", int16_t{25}}});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(id, 1u);
  ASSERT_FALSE(table->Insert().Set("TS", uint64_t{2000}).Set("Age", int16_t{30}).Exec().second);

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
  EXPECT_EQ(again->GetTable("Ts")->TotalRows(), 1u);
  again.reset();
  std::filesystem::remove(path);
}

TEST(ReadmeExample, OptionsAsShown) {
  using namespace vorn;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-opts-" + std::to_string(::getpid()));
  std::filesystem::remove(path);

  Options opts;
  opts.autoCommitDelay = std::chrono::milliseconds(200);
  opts.maxCommitDelay = std::chrono::seconds(2);
  opts.bufferPoolCapacity = 10000;
  opts.btreeFillFactor = 70;
  auto [tuned, terr2] = DB::Open(path.string(), opts);
  ASSERT_FALSE(terr2) << terr2.Message();
  auto [table, err] = tuned->CreateTable("Ts", std::vector<FieldInfo>{{FieldType_8byte, "TS"}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(table->CreateIndex("idx_Ts", IndexTypeTime, {0}));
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
  EXPECT_TRUE(reader->GetTable("Ts")->InsertRow({{"TS", uint64_t{1}}}).second == ErrReadOnly);
  EXPECT_FALSE(reader->GetTable("Ts")->SearchByIndex("idx_TsTree", key).second);
  ASSERT_FALSE(reader->Close());
  reader.reset();
  std::filesystem::remove(path);
}

// The README's integrity check example.
TEST(ReadmeExample, CheckAsShown) {
  const auto path = std::filesystem::temp_directory_path() / ("vorn-readme-check-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  {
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
