#include "vorn/errors.h"

#include <cstring>

namespace vorn {

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text), errnum, ErrorKind::IO);
}

Error Error::Corrupt(uint32_t pageID, std::string_view what) {
  return Error("corrupt page " + std::to_string(pageID) + ": " + std::string(what), 0, ErrorKind::Corrupt);
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

}  // namespace vorn
