// B+tree throughput over an in-memory page store: keys per second for inserts and
// lookups into trees of 1M keys, primary and secondary; and lookups into trees drained
// from the left down to their newest 1,000 keys (a table trimmed from its old end), with
// the tree's depth and the pages it keeps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "index/btree/check.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "common/byte_order.h"

namespace {

using namespace vorn;

// Pages in a hash map: the cost measured is the tree's, plus one page copy per read and
// save, as through a buffer pool that holds every page.
class MemPages {
 public:
  MemPages() {
    h_.NewPage = [this] { return next_++; };
    h_.FreePage = [this](uint32_t id) { pages_.erase(id); };
    h_.SavePage = [this](uint32_t id, page::ConstPageSpan b) {
      std::copy(b.begin(), b.end(), pages_[id].begin());
      return Error();
    };
    h_.ViewPage = [this](uint32_t id) -> std::pair<page::PageView, Error> {
      auto it = pages_.find(id);
      if (it == pages_.end()) return {page::PageView{}, Error::FromErrno(5)};
      return {page::PageView{it->second.data(), 0}, Error()};
    };
    h_.PatchPage = [this](uint32_t id, uint32_t off,
                          std::span<const uint8_t> b) -> std::pair<page::PageView, Error> {
      auto& pg = pages_[id];
      std::copy(b.begin(), b.end(), pg.begin() + off);
      return {page::PageView{pg.data(), 0}, Error()};
    };
    h_.MarkChecked = [](uint32_t, uint8_t) {};
    h_.ReadPage = [this](uint32_t id, page::PageSpan b) {
      auto it = pages_.find(id);
      if (it == pages_.end()) return Error::FromErrno(5);
      std::copy(it->second.begin(), it->second.end(), b.begin());
      return Error();
    };
  }
  const page::HandleDb& Handle() const { return h_; }
  size_t Pages() const { return pages_.size(); }

 private:
  // Ids begin above 0 because 0 is the root passed for an empty tree. A freed id is not handed out
  // again.
  uint32_t next_ = 2;
  std::unordered_map<uint32_t, page::PageBuf> pages_;
  page::HandleDb h_;
};

constexpr int kKeys = 1000000;

// Distinct keys 1, 8, 15 up to 6,999,994, which still fit the 32-bit value stored with them. The
// fixed seed gives the same shuffled order on every run.
std::vector<uint64_t> Keys(bool shuffled) {
  std::vector<uint64_t> k(kKeys);
  for (int i = 0; i < kKeys; i++) k[i] = static_cast<uint64_t>(i) * 7 + 1;
  if (shuffled) std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
  return k;
}

// Big-endian bytes compare in the same order as the numbers, so ascending keys really arrive in
// ascending tree order.
Bytes Key(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b, 0, v);
  return b;
}

void BM_PrimaryInsert(benchmark::State& state) {
  auto keys = Keys(state.range(0) != 0);
  for (auto _ : state) {
    MemPages mem;
    uint32_t root = 0;
    // An insert can give the tree a new root, so each result feeds the next call.
    for (uint64_t k : keys) root = btree::BTreePKInsert(root, Key(k), static_cast<uint32_t>(k), mem.Handle(), btree::TreeOptions{}).root;
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
// Argument 0 inserts in ascending order, 1 in shuffled order. One iteration is already a million
// inserts.
BENCHMARK(BM_PrimaryInsert)->Arg(0)->Arg(1)->ArgNames({"random"})->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PrimarySearch(benchmark::State& state) {
  auto keys = Keys(true);
  MemPages mem;
  uint32_t root = 0;
  for (uint64_t k : keys) root = btree::BTreePKInsert(root, Key(k), static_cast<uint32_t>(k), mem.Handle(), btree::TreeOptions{}).root;
  size_t i = 0;
  for (auto _ : state) {
    auto r = btree::BTreePKSearch(root, Key(keys[i++ % keys.size()]), mem.Handle());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimarySearch);

void BM_SecondaryLookup(benchmark::State& state) {
  auto keys = Keys(true);
  MemPages mem;
  uint32_t root = 0;
  // An entry is the 8-byte key value followed by an 8-byte row number, which keeps equal values
  // apart. Keys 1 and 700001 both give value 1; as 7 and 100000 share no factor, each value occurs
  // exactly ten times.
  Bytes e(16);
  for (size_t j = 0; j < keys.size(); j++) {
    util::StoreBE64(e, 0, keys[j] % 100000);  // ten rows per key value
    util::StoreBE64(e, 8, j + 1);
    root = btree::SBTInsert(root, e, mem.Handle(), btree::TreeOptions{}).first;
  }
  size_t i = 0;
  for (auto _ : state) {
    // Searches with the first 8 bytes of an entry only, the value without a row number.
    auto r = btree::SBTSearch(root, Key(keys[i++ % keys.size()] % 100000), mem.Handle());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecondaryLookup);

// A tree of n ascending keys at fill factor 50 (three levels), drained from the left down
// to its newest 1,000 keys; then lookups of those.
constexpr uint64_t kDrainKeys = 240000, kKept = 1000;
const btree::TreeOptions kHalf{50};

void BM_PrimaryLookupAfterDrain(benchmark::State& state) {
  MemPages mem;
  uint32_t root = 0;
  for (uint64_t k = 1; k <= kDrainKeys; k++) root = btree::BTreePKInsert(root, Key(k), static_cast<uint32_t>(k), mem.Handle(), kHalf).root;
  const int before = btree::CheckPrimaryTree(mem.Handle(), root).depth;
  for (uint64_t k = 1; k <= kDrainKeys - kKept; k++) (void)btree::BTreePKDelete(root, Key(k), mem.Handle(), kHalf);
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = btree::BTreePKSearch(root, Key(kDrainKeys - kKept + 1 + i++ % kKept), mem.Handle());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["depth_full"] = before;
  state.counters["depth"] = btree::CheckPrimaryTree(mem.Handle(), root).depth;
  state.counters["pages"] = static_cast<double>(mem.Pages());
}
BENCHMARK(BM_PrimaryLookupAfterDrain);

void BM_SecondaryLookupAfterDrain(benchmark::State& state) {
  MemPages mem;
  uint32_t root = 0;
  Bytes e(16);
  for (uint64_t k = 1; k <= kDrainKeys; k++) {
    util::StoreBE64(e, 0, k);
    util::StoreBE64(e, 8, k);
    root = btree::SBTInsert(root, e, mem.Handle(), kHalf).first;
  }
  const int before = btree::CheckSecondaryTree(mem.Handle(), root).depth;
  for (uint64_t k = 1; k <= kDrainKeys - kKept; k++) (void)btree::SBTDeleteWithPKID(root, Key(k), k, mem.Handle(), kHalf);
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = btree::SBTSearch(root, Key(kDrainKeys - kKept + 1 + i++ % kKept), mem.Handle());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["depth_full"] = before;
  state.counters["depth"] = btree::CheckSecondaryTree(mem.Handle(), root).depth;
  state.counters["pages"] = static_cast<double>(mem.Pages());
}
BENCHMARK(BM_SecondaryLookupAfterDrain);

}  // namespace
