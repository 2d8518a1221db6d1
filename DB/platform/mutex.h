// The mutual-exclusion lock of the engine.
#pragma once

#include <mutex>

namespace vorn::platform {

using Mutex = std::mutex;

}  // namespace vorn::platform
