// Secondary-index lookups through the public Table API: a key of a secondary index
// (kinds 3, 4 and 5) to the whole row, on a time-indexed table of 100k rows in a database
// file, reported as rows per second. Each lookup searches the secondary index for the
// primary key id and resolves it through the time index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "vorn/db.h"
#include "common/byte_order.h"

using vorn::Bytes;
using vorn::FieldValue;

namespace {

constexpr uint64_t kRows = 100'000;

Bytes NameOf(uint64_t i) {
  Bytes b(32, 0);
  const std::string s = "user-" + std::to_string(i);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}
Bytes Key64(uint64_t v) {
  Bytes b(8);
  vorn::util::StoreBE64(b, 0, v);
  return b;
}

// One database for the whole run, built on first use: fields TS (time index), Serial
// (kind 5 and kind 4 indexes) and Name (kind 3), every key unique.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<vorn::DB> db;
  vorn::Table* table = nullptr;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("vorn-secondary-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    vorn::Options o;
    o.autoCommitDelay = std::chrono::nanoseconds(0);
    db = vorn::DB::Open((dir / "bench.db").string(), o).first;
    const std::vector<vorn::FieldInfo> fields = {{vorn::FieldType_8byte, "TS"},
                                                        {vorn::FieldType_8byte, "Serial"},
                                                        {vorn::FieldType_32byte, "Name"}};
    table = db->CreateTable("Users", fields).first;
    table->CreateIndex("idx_Ts", vorn::IndexTypeTime, {0});
    table->CreateIndex("idx_Serial", vorn::IndexTypeBTree, {1});
    table->CreateIndex("idx_SerialChain", vorn::IndexTypeCompose, {1});
    table->CreateIndex("idx_Name", vorn::IndexTypeStr, {2});
    for (uint64_t i = 1; i <= kRows; i++) {
      std::vector<FieldValue> row = {{"TS", i * 1000}, {"Serial", (i * 7919) % kRows + 1}, {"Name", NameOf(i)}};
      table->InsertRow(row);
    }
    db->Commit();
  }
  ~Fixture() {
    db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Lookup(benchmark::State& state, const char* index, Bytes (*key)(uint64_t)) {
  Fixture& f = Shared();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto [vals, err] = f.table->SearchByIndex(index, key(rng() % kRows + 1));
    if (err) {
      state.SkipWithError("row not found");
      break;
    }
    benchmark::DoNotOptimize(vals);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TableSecondaryLookupBTree(benchmark::State& state) { Lookup(state, "idx_Serial", Key64); }
void BM_TableSecondaryLookupStr(benchmark::State& state) { Lookup(state, "idx_Name", NameOf); }
void BM_TableSecondaryLookupCompose(benchmark::State& state) { Lookup(state, "idx_SerialChain", Key64); }

BENCHMARK(BM_TableSecondaryLookupBTree);
BENCHMARK(BM_TableSecondaryLookupStr);
BENCHMARK(BM_TableSecondaryLookupCompose);

}  // namespace
