// libFuzzer target: byte patches over a larger file of the shape of tests/damage's small
// one (the same table, indexes and rows, 3,000 of them: several data pages under the time
// index, primary pages and trees of two levels), then what the damaged-file target runs.
// Built and run by `make fuzz`, never by `make test`.
//
// Input and findings as for the damaged-file target (tests/fuzz/damaged_file_fuzz.cpp):
// patches [offset: 4 bytes little-endian][length n: 1 byte][n bytes], n taken modulo 16
// plus 1, over the whole file; a crash or sanitizer report, a lookup (of every 29th row)
// that returns another row or a row with fields missing, or a file that grows past its
// pages and a commit's log.
#include <cstdint>
#include <cstdlib>

#include "tests/damage/damaged_file.h"

namespace {
constexpr int kLargeRows = 3000;
// Every 29th row is looked up (104 rows, each page of every structure among them): a run
// stays fast enough to fuzz.
constexpr int kLookupStep = 29;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::test;
  static const SmallFile f = BuildSmallFile(kLargeRows);
  if (f.image.size() <= 4096 || f.rows != kLargeRows) std::abort();
  std::vector<uint8_t> img = f.image;
  ApplyPatches(img, data, size);
  AbortOnFinding(RunOnImage(img, f.rows, kLookupStep), f);
  return 0;
}
