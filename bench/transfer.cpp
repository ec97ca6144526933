/*
 * Turns the measurements of a bulk transfer into report rows that set the component beside the
 * reference. Each row pairs a small lambda, which picks one figure out of a Transfer, with both
 * optional sides. Throughput and CPU time are judged relative to the reference, kept memory
 * against a fixed limit, and the other rows carry an empty target.
 */
#include "transfer.h"

#include "bench.h"

namespace kepbench {

namespace {

// A transfer may leave the odd chunk of spare memory behind, not its data.
constexpr double kKeptMemoryLimitMiB = 2.0;

}  // namespace

// A zero or negative duration yields 0, which avoids dividing by zero.
double Transfer::MegabytesPerSecond() const { return seconds > 0 ? Megabytes(bytes) / seconds : 0; }

void AddTransferFigures(Report& report, const std::string& measurement, const std::string& label,
                        const std::optional<Transfer>& component,
                        const std::optional<Transfer>& reference, double rateTarget,
                        double cpuTarget) {
  const auto rate = [](const Transfer& t) { return t.MegabytesPerSecond(); };
  const auto cpu = [](const Transfer& t) { return t.usage.cpuSeconds; };
  const auto switches = [](const Transfer& t) { return t.usage.Switches(); };
  const auto peerCpu = [](const Transfer& t) { return t.peerCpuSeconds; };
  // An empty label leaves the bare row name; "large" gives "throughput, large".
  const std::string suffix = label.empty() ? "" : ", " + label;
  report.Add({measurement, "throughput" + suffix, "MB/s", FigureOf(component, rate),
              FigureOf(reference, rate), Target::Ratio(Target::RatioAtLeast, rateTarget)});
  report.Add({measurement, "CPU time" + suffix, "s", FigureOf(component, cpu), FigureOf(reference, cpu),
              Target::Ratio(Target::RatioAtMost, cpuTarget)});
  report.Add({measurement, "context switches" + suffix, "", FigureOf(component, switches),
              FigureOf(reference, switches), Target{}});
  report.Add({measurement, "far side CPU time" + suffix, "s", FigureOf(component, peerCpu),
              FigureOf(reference, peerCpu), Target{}});
  // One measured side is enough for the row. The test is >= 0 because zero growth is a real
  // result, while -1 means not measured.
  if ((component && component->peakGrowthBytes >= 0) || (reference && reference->peakGrowthBytes >= 0)) {
    const auto growth = [](const Transfer& t) { return static_cast<double>(t.peakGrowthBytes) / (1 << 20); };
    report.Add({measurement, "resident memory peak growth" + suffix, "MiB", FigureOf(component, growth),
                FigureOf(reference, growth), Target{}});
  }
  if ((component && component->keptBytes >= 0) || (reference && reference->keptBytes >= 0)) {
    // Casting before dividing keeps the fraction: 1572864 bytes become 1.5 MiB.
    const auto kept = [](const Transfer& t) { return static_cast<double>(t.keptBytes) / (1 << 20); };
    report.Add({measurement, "resident memory kept after" + suffix, "MiB", FigureOf(component, kept),
                FigureOf(reference, kept), Target::Limit(kKeptMemoryLimitMiB)});
  }
}

}  // namespace kepbench
