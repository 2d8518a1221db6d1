// The demonstration program: a fresh "demo.db" with one time-indexed table, and a fixed
// sequence of inserts, searches, deletes and updates whose results go to standard output.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/db.h"

using vorn::Error;
using vorn::DB;
using vorn::Table;
using vorn::Bytes;
using vorn::FieldInfo;
using vorn::FieldValue;

namespace {

// The member types match the Value alternatives that the table's columns carry (uint64_t for TS,
// int16_t for Age), so Row can pass them on without a cast.
struct TestRecord {
  uint64_t ts;
  const char* name;
  int16_t age;
};

// The timestamps are distinct, because each one later serves as the key that finds, deletes or
// updates its row.
const TestRecord kRecords[] = {
    {1000, "Alice", 25}, {2000, "Bob", 30}, {3000, "Charlie", 28}, {4000, "Diana", 22}, {5000, "Eve", 35},
};

// A 32-byte name field: the name's bytes followed by zeros.
Bytes NameBuf(const std::string& name) {
  // "Bob" becomes 66 111 98 followed by 29 zeros. A name longer than 32 bytes is cut at 32 by the
  // second loop bound, and an empty one gives 32 zeros.
  Bytes b(32, 0);
  for (size_t i = 0; i < name.size() && i < b.size(); i++) b[i] = static_cast<uint8_t>(name[i]);
  return b;
}

// Timestamp 1000 becomes the eight bytes 0 0 0 0 0 0 3 232. The error half of the pair is dropped:
// the type code and the uint64_t argument are fixed here and agree with each other.
Bytes TsKey(uint64_t ts) { return vorn::EncodeKey(vorn::FieldType_8byte, ts).first; }

// The names must equal the column names given in main. The C++ type of each argument picks the
// alternative held by the Value, so ts has to stay uint64_t and age int16_t.
std::vector<FieldValue> Row(uint64_t ts, const std::string& name, int16_t age) {
  return {{"TS", ts}, {"Name", NameBuf(name)}, {"Age", age}};
}

// The first four tests cover every alternative but uint64_t, which is why the last branch can call
// std::get without a test of its own.
void PrintValue(const vorn::Value& v) {
  if (auto* b = std::get_if<Bytes>(&v)) {
    std::printf("[");
    // The format is chosen by i, so a space precedes every byte but the first. A name field prints
    // all 32 bytes, padding included.
    for (size_t i = 0; i < b->size(); i++) std::printf(i ? " %u" : "%u", static_cast<unsigned>((*b)[i]));
    std::printf("]");
  } else if (auto* u8 = std::get_if<uint8_t>(&v)) {
    std::printf("%u", static_cast<unsigned>(*u8));
  } else if (auto* i16 = std::get_if<int16_t>(&v)) {
    std::printf("%d", static_cast<int>(*i16));
  } else if (auto* i32 = std::get_if<int32_t>(&v)) {
    std::printf("%d", static_cast<int>(*i32));
  } else {
    std::printf("%llu", static_cast<unsigned long long>(std::get<uint64_t>(v)));
  }
}

// "Name=value " for every field, then the line break.
void PrintFields(const std::vector<FieldValue>& fields) {
  for (const FieldValue& f : fields) {
    std::printf("%s=", f.FieldName.c_str());
    PrintValue(f.Value);
    std::printf(" ");
  }
  std::printf("\n");
}

void PrintLine(const char* label, const Error& err) { std::printf("%s %s\n", label, err.Message().c_str()); }

void Run(Table& table) {
  std::printf("\n=== 插入数据 ===\n");
  // A failed insert is reported and the loop goes on, so one bad row does not hide the results of
  // the others.
  for (const TestRecord& r : kRecords) {
    auto [id, err] = table.InsertRow(Row(r.ts, r.name, r.age));
    if (err) {
      std::printf("InsertRow(%llu, %s) error: %s\n", static_cast<unsigned long long>(r.ts), r.name,
                  err.Message().c_str());
    } else {
      std::printf("InsertRow(%llu, %s, %d) OK\n", static_cast<unsigned long long>(r.ts), r.name, r.age);
    }
  }

  std::printf("\n=== 查询数据 ===\n");
  for (const TestRecord& r : kRecords) {
    auto [fields, err] = table.SearchByIndex("idx_Ts", TsKey(r.ts));
    if (err) {
      std::printf("Search(ts=%llu) error: %s\n", static_cast<unsigned long long>(r.ts), err.Message().c_str());
      continue;
    }
    std::printf("Search(ts=%llu) => ", static_cast<unsigned long long>(r.ts));
    PrintFields(fields);
  }

  std::printf("\n=== 使用 Inserter API ===\n");
  // This takes the same kind of row through the step-by-step interface: Set names the field, its
  // value and its type code, and Exec returns a pair whose second half is the error.
  auto inserter = table.Insert();
  inserter.Set("TS", uint64_t{6000}, vorn::FieldType_8byte);
  inserter.Set("Name", NameBuf("Frank"), vorn::FieldType_32byte);
  inserter.Set("Age", int16_t{40}, vorn::FieldType_2byte);
  if (auto err = inserter.Exec().second) {
    PrintLine("Inserter.Exec error:", err);
  } else {
    std::printf("Inserter.Exec OK\n");
  }
  if (auto [fields, err] = table.SearchByIndex("idx_Ts", TsKey(6000)); err) {
    PrintLine("Search(Frank) error:", err);
  } else {
    std::printf("Search(ts=6000) => ");
    PrintFields(fields);
  }

  std::printf("\n=== 删除数据 ===\n");
  // The literals are ints, converted to uint64_t as the loop variable is set. These keys belong to
  // Bob and Diana.
  for (uint64_t ts : {2000, 4000}) {
    if (auto err = table.DeleteRow("idx_Ts", TsKey(ts))) {
      std::printf("Delete(ts=%llu) error: %s\n", static_cast<unsigned long long>(ts), err.Message().c_str());
    } else {
      std::printf("Delete(ts=%llu) OK\n", static_cast<unsigned long long>(ts));
    }
  }

  std::printf("\n=== 删除后查询 ===\n");
  for (const TestRecord& r : kRecords) {
    auto [fields, err] = table.SearchByIndex("idx_Ts", TsKey(r.ts));
    // A miss is the expected result for 2000 and 4000 here, so an error prints a plain notice
    // instead of its message.
    if (err) {
      std::printf("Search(ts=%llu) => 已删除或不存在\n", static_cast<unsigned long long>(r.ts));
      continue;
    }
    std::printf("Search(ts=%llu) => ", static_cast<unsigned long long>(r.ts));
    PrintFields(fields);
  }

  std::printf("\n=== 更新数据 ===\n");
  // The replacement keeps TS at 1000, the key it is looked up by, so the search below can use the
  // same key. Only the name and the age differ from the inserted row.
  if (auto err = table.UpdateRow("idx_Ts", TsKey(1000), Row(1000, "Alice_Update", 26))) {
    std::printf("Update(ts=1000) error: %s\n", err.Message().c_str());
  } else {
    std::printf("Update(ts=1000) OK\n");
  }

  std::printf("\n=== 更新后查询 ===\n");
  if (auto [fields, err] = table.SearchByIndex("idx_Ts", TsKey(1000)); err) {
    std::printf("Search(ts=1000) error: %s\n", err.Message().c_str());
  } else {
    std::printf("Search(ts=1000) => ");
    PrintFields(fields);
  }

  std::printf("\n=== 测试完成 ===\n");
}

}  // namespace

int main() {
  std::error_code ignored;
  // A leftover database would already hold the table and rows created below. The error_code
  // overload does not throw on a filesystem error, and a path that does not exist is not an error.
  std::filesystem::remove_all("demo.db", ignored);

  auto [db, err] = DB::Open("demo.db");
  if (err) {
    PrintLine("Open DB error:", err);
    return 0;
  }
  // The database is closed (and so committed) on every path out of here by its destructor.
  const std::vector<FieldInfo> fields = {
      {vorn::FieldType_8byte, "TS"},
      {vorn::FieldType_32byte, "Name"},
      {vorn::FieldType_2byte, "Age"},
  };
  // A column's position in the list becomes its field id: TS is 0, Name is 1 and Age is 2.
  auto [table, terr] = db->CreateTable("Ts", fields);
  if (terr) {
    PrintLine("CreateTable error:", terr);
    return 0;
  }
  std::printf("=== 表创建成功 ===\n");
  // The {0} is the field id of TS. The index has to exist before Run, whose searches, deletes and
  // updates all name idx_Ts.
  if (auto ierr = table->CreateIndex("idx_Ts", vorn::IndexTypeTime, {0})) {
    PrintLine("CreateIndex error:", ierr);
    return 0;
  }
  std::printf("=== 索引创建成功 ===\n");
  Run(*table);
  return 0;
}
