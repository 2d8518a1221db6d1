// The size factor of the long tests: VORN_SCALE when it is set to a positive number,
// otherwise `sanitized` in a sanitizer build (where everything runs many times slower)
// and 1 elsewhere. `make sanitize` sets VORN_SCALE=0.1.
#pragma once

#include <cstdlib>

namespace vorn::test {

inline double Scale(double sanitized = 1.0) {
  if (const char* s = std::getenv("VORN_SCALE")) {
    if (double f = std::atof(s); f > 0) return f;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return sanitized;
#else
  (void)sanitized;
  return 1.0;
#endif
}

}  // namespace vorn::test
