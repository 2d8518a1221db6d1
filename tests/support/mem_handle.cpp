/*
 * Fills a page handle with lambdas that work on maps held in memory and share the stored images,
 * checked marks and free stack through the captured object. A fresh id has no image until SavePage
 * stores one; until then reading, viewing or patching it fails with EIO. Calls are counted on
 * entry, so failed ones count too.
 */
#include "tests/support/mem_handle.h"

#include <algorithm>
#include <cerrno>

namespace vorn::test {

MemHandle::MemHandle() {
  // A stored page seen in place, with its checked mark.
  auto viewOf = [this](uint32_t id, page::PageBuf& img) {
    auto c = checked_.find(id);
    return page::PageView{img.data(), c == checked_.end() ? uint8_t{0} : c->second};
  };
  handle_.NewPage = [this]() -> uint32_t {
    news++;
    if (!freeStack_.empty()) {
      uint32_t id = freeStack_.back();
      freeStack_.pop_back();
      freed_.erase(id);
      return id;
    }
    return nextID++;
  };
  handle_.FreePage = [this](uint32_t id) {
    frees++;
    freed_.insert(id);
    freeStack_.push_back(id);
    // The image is zeroed, not erased: a freed page still reads successfully, as zeros, also after
    // NewPage reuses its id.
    page::PageBuf zero{};
    pages_[id] = zero;
    checked_.erase(id);
  };
  handle_.SavePage = [this](uint32_t id, page::ConstPageSpan buf) -> Error {
    saves++;
    if (failWrites) return Error::FromErrno(EIO);
    // New content voids the mark; a save refused above keeps both the old image and its mark.
    checked_.erase(id);
    std::copy(buf.begin(), buf.end(), pages_[id].begin());
    return Error();
  };
  handle_.ViewPage = [this, viewOf](uint32_t id) -> std::pair<page::PageView, Error> {
    reads++;
    if (failReads.count(id)) {
      failedReads++;
      return {page::PageView{}, Error::FromErrno(EIO)};
    }
    auto it = pages_.find(id);
    if (it == pages_.end()) return {page::PageView{}, Error::FromErrno(EIO)};
    return {viewOf(id, it->second), Error()};
  };
  handle_.PatchPage = [this, viewOf](uint32_t id, uint32_t offset,
                            std::span<const uint8_t> bytes) -> std::pair<page::PageView, Error> {
    patches++;
    if (failWrites) return {page::PageView{}, Error::FromErrno(EIO)};
    auto it = pages_.find(id);
    // The offset is tested first so that the subtraction cannot wrap below zero. Unlike a save, a
    // patch leaves the checked mark standing.
    if (it == pages_.end() || offset > page::PageSize || bytes.size() > page::PageSize - offset) {
      return {page::PageView{}, Error::FromErrno(EIO)};
    }
    std::copy(bytes.begin(), bytes.end(), it->second.begin() + offset);
    return {viewOf(id, it->second), Error()};
  };
  handle_.MarkChecked = [this](uint32_t id, uint8_t kind) {
    // An id without an image gets no mark.
    if (pages_.count(id)) checked_[id] = kind;
  };
  handle_.ReadPage = [this](uint32_t id, page::PageSpan buf) -> Error {
    reads++;
    if (failReads.count(id)) {
      failedReads++;
      return Error::FromErrno(EIO);
    }
    auto it = pages_.find(id);
    if (it == pages_.end()) return Error::FromErrno(EIO);
    std::copy(it->second.begin(), it->second.end(), buf.begin());
    return Error();
  };
}

}  // namespace vorn::test
