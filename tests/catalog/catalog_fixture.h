// Shared helpers for the catalog tests: an in-memory page store with an empty table
// catalog on its first page, and the three-field table used throughout.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/table_page.h"
#include "tests/support/mem_handle.h"

namespace vorn::test {

inline std::vector<FieldInfo> TsFields() {
  return {{FieldType_8byte, "TS"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};
}

inline Bytes NameBytes(const std::string& s, size_t width = 32) {
  Bytes b(width, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

struct CatalogStore {
  MemHandle mem;
  uint32_t catalogPage = 0;

  CatalogStore() {
    catalogPage = mem.Handle().NewPage();
    core::TablePage tp(mem.Handle());
    page::PageBuf buf;
    EXPECT_FALSE(tp.InitHeader(catalogPage, buf));
  }

  // A catalog freshly loaded from the store, as an open would load it.
  std::unique_ptr<core::TablePage> Load(Error* errOut = nullptr) {
    auto tp = std::make_unique<core::TablePage>(mem.Handle());
    Error err = tp->Init(catalogPage);
    if (errOut)
      *errOut = err;
    else
      EXPECT_FALSE(err) << err.Message();
    return tp;
  }
};

}  // namespace vorn::test
