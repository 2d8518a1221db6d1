/*
 * Reads one heap page image and keeps the handle it came from beside it.
 */
#include "catalog/heap_page.h"

namespace vorn::core {

std::pair<HeapPage, Error> LoadHeapPage(const page::HandleDb& h, uint32_t pageID) {
  HeapPage hp;
  if (Error err = h.ReadPage(pageID, hp.Get())) return {HeapPage{}, err};
  hp.handle = h;
  return {std::move(hp), Error()};
}

}  // namespace vorn::core
