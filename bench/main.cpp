// vorn-bench.
//
//   vorn-bench [--rows N | --quick] [--reps R]   workload W on Vorn and SQLite, side by side
//   vorn-bench --micro [benchmark flags]          the micro-benchmarks of bench/*_bench.cpp
//   vorn-bench --write [--rows N] [--reps R]      batch ingest and index builds (bench/write_bench.cpp)
//   vorn-bench --scale [--rows N[,N...]]          costs as the table grows (bench/scale_bench.cpp)
//   vorn-bench --primary [--rows N] [--reps R]    the primary index at scale (bench/primary_bench.cpp)
//   vorn-bench --read [--rows N] [--reps R] [--only PHASE]  reading back (bench/read_bench.cpp)
//   vorn-bench --composite [--rows N] [--reps R] [--engine vorn|sqlite] [--phase grow|late]
//                                                 the composite index as it grows, lookups with late rows
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/workload.h"
#include "bench/write_bench.h"

namespace vorn::bench {
int RunScale(int argc, char** argv);  // bench/scale_bench.cpp
int RunReadBench(int argc, char** argv);  // bench/read_bench.cpp
int RunPrimaryBench(int argc, char** argv);  // bench/primary_bench.cpp
int RunCompositeBench(int argc, char** argv);  // bench/composite_bench.cpp
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--primary") == 0) return vorn::bench::RunPrimaryBench(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--composite") == 0) return vorn::bench::RunCompositeBench(argc, argv);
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
  if (argc > 1 && std::strcmp(argv[1], "--write") == 0) return vorn::bench::RunWriteBench(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "--scale") == 0) return vorn::bench::RunScale(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--read") == 0) return vorn::bench::RunReadBench(argc - 1, argv + 1);
  return vorn::bench::RunWorkload(argc, argv) || vorn::bench::RunReadBench(argc, argv);
}
