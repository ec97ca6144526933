// What the process holds, from /proc/self/status.
#pragma once

#include <cstdint>

namespace kepsoak {

struct ProcessSample {
  uint64_t peakRssKiB = 0;  // VmHWM: the most resident memory so far
  uint64_t rssKiB = 0;      // VmRSS
  int threads = 0;
};

ProcessSample SampleProcess();

}  // namespace kepsoak
