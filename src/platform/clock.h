// The wall clock.
#pragma once

#include <cstdint>

namespace vorn::platform {

// Nanoseconds since 1970-01-01 UTC.
int64_t NowNanos();

}  // namespace vorn::platform
