// Engine-wide settings. The engine has no configuration files: these are its settings.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::core {

inline constexpr uint32_t DefaultBufferPoolCapacity = 50000;
inline constexpr uint32_t DefaultDirtyThreshold = 2000;
inline constexpr std::chrono::milliseconds DefaultAutoCommitDelay{1000};

}  // namespace vorn::core
