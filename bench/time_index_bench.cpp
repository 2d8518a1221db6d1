// Time index over an in-memory page handle: ingest of rows in time order, and point
// lookups of random timestamps, reported as rows per second.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "index/time_handler.h"
#include "common/byte_order.h"

using vorn::Bytes;

namespace {

// A minimal in-memory page store (pages in a map, ids from 2).
struct MemPages {
  // Map nodes stay put when other pages are added, so a view into one page remains valid until
  // that page itself is erased.
  std::map<uint32_t, vorn::page::PageBuf> pages;
  uint32_t next = 2;
  // The callbacks capture this, so a MemPages must stay where it was built: a copied or moved
  // handle would still work on the old object's pages and counter.
  vorn::page::HandleDb h{[this] { return next++; }, [this](uint32_t id) { pages.erase(id); },
                         [this](uint32_t id, vorn::page::ConstPageSpan b) {
                           // Indexing the map creates the page on its first write. An id that was
                           // handed out but not yet written is therefore absent, and the read
                           // callbacks report an error for it instead of returning zeros.
                           std::copy(b.begin(), b.end(), pages[id].begin());
                           return vorn::Error();
                         },
                         [this](uint32_t id, vorn::page::PageSpan b) {
                           auto it = pages.find(id);
                           if (it == pages.end()) return vorn::Error::FromErrno(5);
                           std::copy(it->second.begin(), it->second.end(), b.begin());
                           return vorn::Error();
                         },
                         [this](uint32_t id) -> std::pair<vorn::page::PageView, vorn::Error> {
                           auto it = pages.find(id);
                           if (it == pages.end()) return {vorn::page::PageView{}, vorn::Error::FromErrno(5)};
                           return {vorn::page::PageView{it->second.data(), 0}, vorn::Error()};
                         },
                         [this](uint32_t id, uint32_t off, std::span<const uint8_t> b)
                             -> std::pair<vorn::page::PageView, vorn::Error> {
                           auto it = pages.find(id);
                           if (it == pages.end()) return {vorn::page::PageView{}, vorn::Error::FromErrno(5)};
                           // The patch goes straight into the stored page, so off plus the length
                           // of b must stay within the page.
                           std::copy(b.begin(), b.end(), it->second.begin() + off);
                           return {vorn::page::PageView{it->second.data(), 0}, vorn::Error()};
                         },
                         [](uint32_t, uint8_t) {},
                         {}};
};

// Inserts rows 1 to rows with keys 1000 apart, so row 3 has key 3000. Big-endian storage makes
// byte order agree with numeric order. The returned entry is what the lookup benchmark starts its
// searches from.
uint32_t Ingest(MemPages& m, vorn::index::TimeIndexHandler& idx, uint64_t rows) {
  uint32_t entry = 0;
  Bytes key(8), row(43, 0);
  row[0] = 1;
  for (uint64_t i = 1; i <= rows; i++) {
    vorn::util::StoreBE64(key, 0, i * 1000);
    vorn::util::StoreBE64(row, 1, i * 1000);
    idx.Insert(m.h, entry, key, i, row);
  }
  return entry;
}

void BM_TimeIndexIngest(benchmark::State& state) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    // A new store and index in each iteration keep the ingest starting from empty.
    MemPages m;
    vorn::index::TimeIndexHandler idx;
    benchmark::DoNotOptimize(Ingest(m, idx, rows));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
}
BENCHMARK(BM_TimeIndexIngest)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TimeIndexPointLookup(benchmark::State& state) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  MemPages m;
  vorn::index::TimeIndexHandler idx;
  // The ingest runs before the timed loop, so its cost stays out of the lookup rate.
  uint32_t entry = Ingest(m, idx, rows);
  std::mt19937_64 rng(1);
  Bytes key(8);
  for (auto _ : state) {
    // The draw lies in 1..rows, so the key was inserted: with 1,000,000 rows a remainder of 0
    // gives 1000 and 999,999 gives 1,000,000,000.
    vorn::util::StoreBE64(key, 0, (rng() % rows + 1) * 1000);
    auto res = idx.Search(m.h, entry, key, vorn::index::AnyPK);
    if (!res.second) state.SkipWithError("row not found");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeIndexPointLookup)->Arg(1'000'000);

}  // namespace
