// An in-memory page handle for unit tests of page structures: pages live in a map,
// NewPage hands out increasing ids from 2 (or reuses freed ones, last in first out),
// and every call is counted so that tests can check what a structure read and wrote.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "DB/core/page/page.h"

namespace vorn::test {

class MemHandle {
 public:
  MemHandle();

  // The handle to pass to page structures; it refers to this object.
  const page::HandleDb& Handle() const { return handle_; }

  bool Has(uint32_t id) const { return pages_.count(id) != 0; }
  // The stored image of a page (the page must exist).
  page::PageBuf& Page(uint32_t id) { return pages_.at(id); }
  const std::set<uint32_t>& Freed() const { return freed_; }

  uint32_t nextID = 2;
  int reads = 0, saves = 0, news = 0, frees = 0;
  // Reads of these pages fail with an error (for load-failure tests).
  std::set<uint32_t> failReads;

 private:
  std::map<uint32_t, page::PageBuf> pages_;
  std::set<uint32_t> freed_;
  std::vector<uint32_t> freeStack_;
  page::HandleDb handle_;
};

}  // namespace vorn::test
