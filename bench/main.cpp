// vorn-bench.
//
//   vorn-bench [--rows N | --quick] [--reps R]   workload W on Vorn and SQLite, side by side
//   vorn-bench --micro [benchmark flags]          the micro-benchmarks of bench/*_bench.cpp
//   vorn-bench --primary [--rows N] [--reps R]    the primary index at scale (bench/primary_bench.cpp)
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/workload.h"

namespace vorn::bench {
int RunPrimaryBench(int argc, char** argv);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--primary") == 0) return vorn::bench::RunPrimaryBench(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--micro") == 0) {
    argv[1] = argv[0];
    argc--;
    argv++;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  return vorn::bench::RunWorkload(argc, argv);
}
