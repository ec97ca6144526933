// The one clock of every timing in the benchmark.
#pragma once

#include <time.h>

#include <cstdint>

namespace kepbench {

inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;

// CLOCK_MONOTONIC is shared by every process of the machine, so a stamp taken
// by the peer process and one taken here can be subtracted.
inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

}  // namespace kepbench
