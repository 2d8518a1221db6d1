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
#include <cstdio>
#include <cstdlib>

#include "tests/damage/damaged_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::test;
  const SmallFile& f = TheSmallFile();
  if (f.image.size() <= 4096) std::abort();
  static const bool header = std::getenv("VORN_FUZZ_NOHEADER") == nullptr;
  const uint64_t base = header ? 0 : 4096;
  std::vector<uint8_t> img = f.image;
  for (size_t i = 0; i + 5 <= size;) {
    uint32_t off = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                   static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    size_t n = data[i + 4] % 16 + 1;
    i += 5;
    const uint64_t at = base + off % (img.size() - base);
    for (size_t k = 0; k < n && i < size && at + k < img.size(); k++, i++) img[at + k] = data[i];
  }
  Outcome o = RunOnImage(img);
  if (!o.wrong.empty()) {
    std::fprintf(stderr, "wrong answer: %s\n", o.wrong.front().c_str());
    std::abort();
  }
  if (o.finalSize > SizeBound(f)) {
    std::fprintf(stderr, "file grew to %llu bytes\n", static_cast<unsigned long long>(o.finalSize));
    std::abort();
  }
  return 0;
}
