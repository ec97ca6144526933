#include "transfer.h"

#include "bench.h"

namespace kepbench {

double Transfer::MegabytesPerSecond() const { return seconds > 0 ? Megabytes(bytes) / seconds : 0; }

void AddTransferFigures(Report& report, const std::string& measurement, const std::string& label,
                        const Transfer& component, const Transfer& reference, double rateTarget,
                        double cpuTarget) {
  const std::string suffix = label.empty() ? "" : ", " + label;
  report.Add({measurement, "throughput" + suffix, "MB/s", component.MegabytesPerSecond(),
              reference.MegabytesPerSecond(), Target::Ratio(Target::RatioAtLeast, rateTarget)});
  report.Add({measurement, "CPU time" + suffix, "s", component.usage.cpuSeconds,
              reference.usage.cpuSeconds,
              cpuTarget > 0 ? Target::Ratio(Target::RatioAtMost, cpuTarget) : Target{}});
  report.Add({measurement, "context switches" + suffix, "",
              static_cast<double>(component.usage.Switches()),
              static_cast<double>(reference.usage.Switches()), Target{}});
  report.Add({measurement, "far side CPU time" + suffix, "s", component.peerCpuSeconds,
              reference.peerCpuSeconds, Target{}});
}

}  // namespace kepbench
