// Delays collected over many repetitions, summarised as percentiles.
#pragma once

#include <cstdint>
#include <vector>

namespace kepbench {

struct Percentiles {
  double p50 = 0;  // microseconds
  double p99 = 0;
  double max = 0;
};

// Nearest-rank percentiles of delays given in nanoseconds; all 0 when empty.
Percentiles Summarize(std::vector<int64_t> delaysNs);

}  // namespace kepbench
