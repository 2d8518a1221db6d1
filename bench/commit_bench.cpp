// Commit of 2000 dirty pages against the floor of writing the same pages twice with
// plain positioned writes and as many syncs. The counter `ratio` is commit time over
// floor time (aim: at most 1.5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>

#include "storage/page_store.h"
#include "platform/file_system.h"

namespace vorn::core {
namespace {

constexpr int kPages = 2000;
constexpr int kSyncsPerCommit = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// state.range(0): bytes of content per page (16384 = full pages, split in the log).
void BM_Commit2000Pages(benchmark::State& state) {
  char tmpl[] = "/tmp/vorn_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto [s, err] = PageStore::Open(dir + "/commit.vorn");
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const uint32_t use = static_cast<uint32_t>(state.range(0));
  std::mt19937 rng(1);
  std::vector<page::PageBuf> images(kPages);
  std::vector<uint32_t> ids;
  for (auto& img : images) {
    img.fill(0);
    page::PageHdr(img).SetType(page::DataIndex);
    page::PageHdr(img).SetUseSize(use);
    for (uint32_t k = 20; k < use; k++) img[k] = static_cast<uint8_t>(rng());
    ids.push_back(s->Handle().NewPage());
  }
  auto [plain, perr] = fs.Open(dir + "/plain.bin");
  if (perr) {
    state.SkipWithError(perr.Message().c_str());
    return;
  }
  // The first error ends the run: a timing over failed writes means nothing.
  Error err2;
  auto check = [&err2](Error e) {
    if (e && !err2) err2 = e;
    return !e;
  };
  double commitTime = 0, floorTime = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPages && check(s->Handle().SavePage(ids[i], images[i])); i++) {
    }
    auto t0 = std::chrono::steady_clock::now();
    check(s->Commit());
    auto t1 = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < kPages && check(plain->WriteAt(PageOffset(ids[i]), images[i])); i++) {
      }
      check(plain->Sync());
    }
    for (int k = 2; k < kSyncsPerCommit; k++) check(plain->Sync());
    auto t2 = std::chrono::steady_clock::now();
    if (err2) break;
    commitTime += Seconds(t1 - t0);
    floorTime += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.counters["ratio"] = floorTime > 0 ? commitTime / floorTime : 0;
  check(s->Close());
  check(plain->Close());
  check(fs.RemoveAll(dir));
  if (err2) state.SkipWithError(err2.Message().c_str());
}
BENCHMARK(BM_Commit2000Pages)->Arg(4000)->Arg(16384)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::core
