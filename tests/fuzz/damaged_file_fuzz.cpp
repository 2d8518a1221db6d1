// libFuzzer target: byte patches over the small file of tests/damage (every index kind),
// then open, every lookup through every index, an insert, an update, a delete, a commit
// and a close. Built and run by `make fuzz` (clang, with AddressSanitizer and
// UndefinedBehaviorSanitizer), never by `make test`.
//
// Input: a list of patches, each [offset: 4 bytes little-endian][length n: 1 byte][n bytes],
// n taken modulo 16 plus 1. Offsets fall anywhere in the file, the header slots included;
// VORN_FUZZ_NOHEADER=1 keeps them to the pages after the header page.
//
// A finding is a crash or sanitizer report, a lookup that returns another row or a row
// with fields missing, or a file that grows past its pages and a commit's log.
#include <cstdint>
#include <cstdlib>

#include "tests/damage/damaged_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::test;
  const SmallFile& f = TheSmallFile();
  if (f.image.size() <= 4096) std::abort();
  static const bool header = std::getenv("VORN_FUZZ_NOHEADER") == nullptr;
  const uint64_t base = header ? 0 : 4096;
  std::vector<uint8_t> img = f.image;
  ApplyPatches(img, data, size, base);
  AbortOnFinding(RunOnImage(img), f);
  return 0;
}
