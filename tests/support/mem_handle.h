// An in-memory page handle for unit tests of page structures: pages live in a map,
// NewPage hands out increasing ids from 2 (or reuses freed ones, last in first out),
// and every call is counted so that tests can check what a structure read and wrote.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "storage/page.h"

namespace vorn::test {

class MemHandle {
 public:
  MemHandle();
  // The handle's functions refer to this object: a copy or a move would leave them with
  // the old one.
  MemHandle(const MemHandle&) = delete;
  MemHandle& operator=(const MemHandle&) = delete;

  // The handle to pass to page structures; it refers to this object.
  const page::HandleDb& Handle() const { return handle_; }

  bool Has(uint32_t id) const { return pages_.count(id) != 0; }
  // The stored image of a page (the page must exist). The caller may change it, so the
  // page loses its checked mark.
  page::PageBuf& Page(uint32_t id) {
    checked_.erase(id);
    return pages_.at(id);
  }
  const std::set<uint32_t>& Freed() const { return freed_; }

  uint32_t nextID = 2;
  // Views count as reads; patches (in-place writes of a few bytes) are counted apart from
  // whole saves.
  int reads = 0, saves = 0, news = 0, frees = 0, patches = 0;
  // Reads of these pages fail with an error (for load-failure tests); failedReads counts them.
  std::set<uint32_t> failReads;
  int failedReads = 0;
  // While set, every save and patch fails with EIO and changes nothing.
  bool failWrites = false;

 private:
  std::map<uint32_t, page::PageBuf> pages_;
  std::map<uint32_t, uint8_t> checked_;  // MarkChecked, until the page is saved or freed
  std::set<uint32_t> freed_;
  std::vector<uint32_t> freeStack_;
  page::HandleDb handle_;
};

}  // namespace vorn::test
