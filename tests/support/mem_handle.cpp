#include "tests/support/mem_handle.h"

#include <algorithm>
#include <cerrno>

namespace vorn::test {

MemHandle::MemHandle() {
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
    page::PageBuf zero{};
    pages_[id] = zero;
  };
  handle_.SavePage = [this](uint32_t id, page::ConstPageSpan buf) -> Error {
    saves++;
    std::copy(buf.begin(), buf.end(), pages_[id].begin());
    return Error();
  };
  handle_.ReadPage = [this](uint32_t id, page::PageSpan buf) -> Error {
    reads++;
    if (failReads.count(id)) return Error::FromErrno(EIO);
    auto it = pages_.find(id);
    if (it == pages_.end()) return Error::FromErrno(EIO);
    std::copy(it->second.begin(), it->second.end(), buf.begin());
    return Error();
  };
}

}  // namespace vorn::test
