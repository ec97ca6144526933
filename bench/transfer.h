// The result of one bulk transfer, by the component or by the reference, and
// the rows that compare the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "process_stats.h"
#include "report.h"

namespace kepbench {

struct Transfer {
  uint64_t bytes = 0;
  double seconds = 0;  // see the measurement for where it starts and ends
  Usage usage;         // this process over the transfer
  double peerCpuSeconds = 0;
  int64_t peakGrowthBytes = -1;  // resident peak above the start; -1: not measured
  int64_t keptBytes = -1;        // resident memory left above the start once done; -1: not measured

  double MegabytesPerSecond() const;
};

// MB/s (target at least `rateTarget` of the reference), CPU seconds (target
// at most `cpuTarget` times the reference's), context switches and the far
// side's CPU seconds, and resident memory where the run measured it. A side
// that did not run shows no figures.
void AddTransferFigures(Report& report, const std::string& measurement, const std::string& label,
                        const std::optional<Transfer>& component,
                        const std::optional<Transfer>& reference, double rateTarget,
                        double cpuTarget);

}  // namespace kepbench
