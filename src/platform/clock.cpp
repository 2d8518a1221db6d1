/*
 * Reads the system clock, so a later call can return a smaller value when that clock is set back.
 */
#include "platform/clock.h"

#include <chrono>

namespace vorn::platform {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vorn::platform
