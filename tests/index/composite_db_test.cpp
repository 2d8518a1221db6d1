// The composite index through a database: inserts and deletes inside transactions that
// commit or roll back (the page store puts pages back without the index's directory being
// told), reopens, lookups and prefix scans both ways against a set, and the file checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

#include "common/byte_order.h"
#include "tests/support/scale.h"
#include "vorn/check.h"
#include "vorn/db.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// 256-byte codes (61 entries a chain page): a group byte for prefix scans, then a value;
// many rows share a code.
Bytes CodeOf(uint64_t v) {
  Bytes b(256, 0);
  b[0] = static_cast<uint8_t>('a' + v % 3);
  util::StoreBE64(b, 4, v);
  return b;
}

TEST(CompositeDB, AgreesWithASetThroughTransactionsAndReopens) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-composite-db-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "c.vorn").string();
  fs::remove(path);
  Options o;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto db = DB::Open(path, o).first;
  ASSERT_TRUE(db);
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_256byte, "Code"}};
  Table* t = db->CreateTable("T", fields).first;
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("code", IndexTypeCompose, {1}));
  ASSERT_FALSE(db->Commit());

  std::set<std::pair<Bytes, uint64_t>> rows;  // (code, ts); ids follow ts, so this is scan order
  std::mt19937_64 rng(5);
  uint64_t nextTS = 1;
  const int rounds = std::max(4, static_cast<int>(12 * test::Scale()));
  auto op = [&](std::set<std::pair<Bytes, uint64_t>>& model) {
    if (rng() % 3 != 0 || model.empty()) {
      const uint64_t ts = nextTS++;
      const Bytes code = CodeOf(rng() % 400);
      ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"Code", code}}).second);
      model.insert({code, ts});
    } else {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      ASSERT_FALSE(t->DeleteRow("ts", Key(it->second)));
      model.erase(it);
    }
  };
  auto check = [&] {
    for (int i = 0; i < 50; i++) {
      const Bytes code = CodeOf(rng() % 420);
      auto at = rows.lower_bound({code, 0});
      const bool want = at != rows.end() && at->first == code;
      auto [vals, err] = t->SearchByIndex("code", code);
      ASSERT_EQ(!err, want) << err.Message();
    }
    for (Bytes prefix : {Bytes{}, Bytes{'b'}, Bytes{'c', 0, 0, 0, 0, 0, 0, 0, 1}}) {
      for (bool desc : {false, true}) {
        std::vector<std::pair<Bytes, uint64_t>> want;
        for (const auto& r : rows)
          if (std::equal(prefix.begin(), prefix.end(), r.first.begin())) want.push_back(r);
        if (desc) std::reverse(want.begin(), want.end());
        std::vector<std::pair<Bytes, uint64_t>> got;
        auto scan = t->Scan("code").Prefix(Key::Raw(prefix)).Descending(desc);
        for (auto& r : scan) {
          ByteView c = r.Raw(1);
          got.emplace_back(Bytes(c.begin(), c.end()), r.Uint(0));
        }
        ASSERT_FALSE(scan.Err()) << scan.Err().Message();
        ASSERT_EQ(got, want) << "prefix of " << prefix.size() << " bytes, desc " << desc;
      }
    }
  };
  for (int round = 0; round < rounds; round++) {
    for (int i = 0; i < 300; i++) ASSERT_NO_FATAL_FAILURE(op(rows));
    ASSERT_FALSE(db->Commit());
    {
      // A transaction rolled back: splits, freed pages and moved first entries all undone.
      auto [tx, err] = db->Begin();
      ASSERT_FALSE(err);
      std::set<std::pair<Bytes, uint64_t>> scratch = rows;
      const uint64_t ts = nextTS;
      for (int i = 0; i < 200; i++) ASSERT_NO_FATAL_FAILURE(op(scratch));
      ASSERT_FALSE(tx.Rollback());
      nextTS = ts + 1000;  // ids of the undone rows are not handed out again; keep ts apart
    }
    ASSERT_NO_FATAL_FAILURE(check());
    {
      auto [tx, err] = db->Begin();
      ASSERT_FALSE(err);
      for (int i = 0; i < 100; i++) ASSERT_NO_FATAL_FAILURE(op(rows));
      ASSERT_FALSE(tx.Commit());
    }
    if (round % 3 == 2) {
      ASSERT_FALSE(db->Close());
      db = DB::Open(path, o).first;
      ASSERT_TRUE(db);
      t = db->GetTable("T");
      ASSERT_TRUE(t);
    }
    ASSERT_NO_FATAL_FAILURE(check());
  }
  ASSERT_FALSE(db->Close());
  db.reset();
  auto [report, cerr] = CheckFile(path);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0].Text());
  fs::remove_all(dir);
}

// A dynamic field's 12-byte slots that share their first 8 bytes: a lookup, a delete and
// an update by the composite index reach the row with the very key given, not the one
// with the smallest id of those 8 bytes (which the row check then reported as damage).
TEST(CompositeDB, DynamicKeysSharingTheirFirstWord) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-composite-dyn-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "c.vorn").string();
  fs::remove(path);
  Options o;
  o.autoCommitDelay = std::chrono::nanoseconds(0);
  auto db = DB::Open(path, o).first;
  ASSERT_TRUE(db);
  const std::vector<FieldInfo> fields = {{FieldType_8byte, "TS"}, {FieldType_Dynamicbyte, "D"}};
  Table* t = db->CreateTable("T", fields).first;
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->CreateIndex("ts", IndexTypeTime, {0}));
  ASSERT_FALSE(t->CreateIndex("d", IndexTypeCompose, {1}));
  auto slot = [](char last) {
    Bytes b = {'s', 'e', 'n', 's', 'o', 'r', '-', '0', '0', '0', '0', 0};
    b[11] = static_cast<uint8_t>(last);
    return b;
  };
  for (uint64_t ts = 1; ts <= 3; ts++) {
    ASSERT_FALSE(t->InsertRow({{"TS", ts}, {"D", slot(static_cast<char>('a' + ts))}}).second);
  }
  auto tsOf = [&](char last) -> std::pair<uint64_t, Error> {
    auto [vals, err] = t->SearchByIndex("d", slot(last));
    if (err) return {0, err};
    for (const FieldValue& f : vals)
      if (f.FieldName == "TS") return {std::get<uint64_t>(f.Value), Error()};
    return {0, Error::New("no TS")};
  };
  for (uint64_t ts = 1; ts <= 3; ts++) {
    auto [got, err] = tsOf(static_cast<char>('a' + ts));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, ts);
  }
  EXPECT_EQ(tsOf('z').second, ErrFieldNotFound);
  ASSERT_FALSE(t->DeleteRow("d", slot('c')));
  EXPECT_EQ(tsOf('c').second, ErrFieldNotFound);
  ASSERT_FALSE(t->UpdateRow("d", slot('d'), {{"TS", uint64_t{9}}, {"D", slot('d')}}));
  EXPECT_EQ(tsOf('d').first, 9u);
  EXPECT_EQ(tsOf('b').first, 1u);
  ASSERT_FALSE(db->Close());
  db.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn
