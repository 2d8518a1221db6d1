// Shared helpers for the row-operation tests: a database in a fresh temporary directory
// (auto-commit off), the five-field table "Rows" used throughout, its rows as plain
// structs, and the key encodings an application passes to the indexes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "rows/table_impl.h"
#include "vorn/db.h"
#include "common/byte_order.h"
#include "tests/support/scale.h"

namespace vorn::test {

// Fields of "Rows": TS (field 0, int64; time and primary indexes key a table's first
// field), Name (field 1, 32 bytes), Age (field 2, int16), Code (field 3, int32).
struct Row {
  uint64_t ts = 0;
  std::string name;
  int16_t age = 0;
  int32_t code = 0;

  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{ts=" << r.ts << " name=" << r.name << " age=" << r.age << " code=" << r.code
            << "}";
}

inline std::vector<FieldInfo> RowFields() {
  return {{FieldType_8byte, "TS"},
          {FieldType_32byte, "Name"},
          {FieldType_2byte, "Age"},
          {FieldType_4byte, "Code"}};
}

inline Bytes NameKey(const std::string& s) {
  Bytes b(32, 0);
  std::copy_n(s.begin(), std::min<size_t>(s.size(), 32), b.begin());
  return b;
}
inline Bytes Key64(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}
inline Bytes Key16(int16_t v) {
  return {static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8), static_cast<uint8_t>(v)};
}
inline Bytes Key32(int32_t v) {
  Bytes b(4);
  util::StoreBE32(b, 0, static_cast<uint32_t>(v));
  return b;
}

inline std::vector<FieldValue> Values(const Row& r) {
  return {{"TS", r.ts}, {"Name", NameKey(r.name)}, {"Age", r.age}, {"Code", r.code}};
}

// Decodes a search result of "Rows"; fails the test when a field is missing or mistyped.
inline Row FromValues(const std::vector<FieldValue>& vals) {
  Row r;
  EXPECT_EQ(vals.size(), 4u);
  for (const FieldValue& f : vals) {
    if (f.FieldName == "TS" && std::holds_alternative<uint64_t>(f.Value)) {
      r.ts = std::get<uint64_t>(f.Value);
    } else if (f.FieldName == "Name" && std::holds_alternative<Bytes>(f.Value)) {
      const Bytes& b = std::get<Bytes>(f.Value);
      r.name.assign(b.begin(), std::find(b.begin(), b.end(), 0));
    } else if (f.FieldName == "Age" && std::holds_alternative<int16_t>(f.Value)) {
      r.age = std::get<int16_t>(f.Value);
    } else if (f.FieldName == "Code" && std::holds_alternative<int32_t>(f.Value)) {
      r.code = std::get<int32_t>(f.Value);
    } else {
      ADD_FAILURE() << "unexpected field " << f.FieldName;
    }
  }
  return r;
}

// One index of "Rows", and how a row gives its key.
struct IndexDef {
  const char* name;
  IndexType kind;
  uint8_t field;
};
inline const IndexDef kTime{"idx_Ts", IndexTypeTime, 0};
inline const IndexDef kPrimary{"idx_Pk", IndexTypePrimary, 0};
inline const IndexDef kStr{"idx_Name", IndexTypeStr, 1};
inline const IndexDef kBTree{"idx_Age", IndexTypeBTree, 2};
inline const IndexDef kCompose{"idx_Code", IndexTypeCompose, 3};

inline Bytes KeyOf(const IndexDef& d, const Row& r) {
  switch (d.field) {
    case 0: return Key64(r.ts);
    case 1: return NameKey(r.name);
    case 2: return Key16(r.age);
    default: return Key32(r.code);
  }
}


// A database in its own temporary directory, opened with the timer off so that commits
// happen only on Close (and on request).
class TableDB : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(tag.begin(), tag.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("vorn-" + tag + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
    Open();
  }
  void TearDown() override {
    if (db_) db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Open() {
    Options o;
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    auto [db, err] = DB::Open(path_, o);
    ASSERT_FALSE(err) << err.Message();
    db_ = std::move(db);
  }
  void Reopen() {
    ASSERT_FALSE(db_->Close());
    db_.reset();
    Open();
  }

  // Creates "Rows" with the given indexes, in that catalog order.
  Table* MakeTable(const std::vector<IndexDef>& defs) {
    auto [t, err] = db_->CreateTable("Rows", RowFields());
    EXPECT_FALSE(err) << err.Message();
    if (t == nullptr) return nullptr;
    for (const IndexDef& d : defs) {
      Error ierr = t->CreateIndex(d.name, d.kind, {d.field});
      EXPECT_FALSE(ierr) << d.name << ": " << ierr.Message();
    }
    return t;
  }
  Table* T() { return db_->GetTable("Rows"); }

  uint64_t Insert(const Row& r) {
    auto [id, err] = T()->InsertRow(Values(r));
    EXPECT_FALSE(err) << r << ": " << err.Message();
    return id;
  }
  // The row the named index finds under the key r gives it, or the error.
  std::pair<Row, Error> Find(const IndexDef& d, const Bytes& key) {
    auto [vals, err] = T()->SearchByIndex(d.name, key);
    if (err) return {{}, err};
    return {FromValues(vals), Error()};
  }
  // Every index in defs finds a row under the key r gives it (the row itself where the
  // key is unique to r).
  void ExpectFoundEverywhere(const std::vector<IndexDef>& defs, const Row& r) {
    for (const IndexDef& d : defs) {
      auto [got, err] = Find(d, KeyOf(d, r));
      EXPECT_FALSE(err) << d.name << " lost " << r << ": " << err.Message();
      if (!err) {
        EXPECT_EQ(KeyOf(d, got), KeyOf(d, r)) << d.name;
      }
    }
  }
  void ExpectGoneEverywhere(const std::vector<IndexDef>& defs, const Row& r) {
    for (const IndexDef& d : defs) {
      auto [got, err] = Find(d, KeyOf(d, r));
      EXPECT_EQ(err, ErrFieldNotFound) << d.name << " still finds " << got << " for " << r;
    }
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

}  // namespace vorn::test
