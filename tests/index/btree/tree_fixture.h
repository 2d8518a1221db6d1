// Helpers for the B+tree tests: keys as 8 big-endian bytes, a scale factor for the long
// tests, and a copy of an in-memory file to check reopening.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "storage/page.h"
#include "common/byte_order.h"
#include "tests/support/mem_handle.h"
#include "tests/support/scale.h"

namespace vorn::btree::testing {

inline Bytes Key(uint64_t v) { return util::EncodeBE64(v); }

inline uint64_t KeyValue(ByteView k) { return util::LoadBE64(k, 0); }

// n shrunk by the long-test scale factor, at least 1.
inline int Scaled(int n) {
  int v = static_cast<int>(n * vorn::test::Scale());
  return v < 1 ? 1 : v;
}

// A fresh in-memory file holding the same page images: what a reopen sees.
inline void CopyPages(test::MemHandle& from, test::MemHandle& to) {
  for (uint32_t id = 1; id < from.nextID; id++) {
    if (from.Has(id)) (void)to.Handle().SavePage(id, from.Page(id));
  }
  to.nextID = from.nextID;
}

}  // namespace vorn::btree::testing
