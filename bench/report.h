// The benchmark's results: one row per figure, with the reference loop's
// figure from the same run, their ratio and the target, printed as a table
// and written as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kepbench {

// What a figure must meet: a bound on its ratio to the reference, or on the
// figure itself.
struct Target {
  enum Kind { None, RatioAtLeast, RatioAtMost, AtMost };
  Kind kind = None;
  double bound = 0;

  static Target Ratio(Kind kind, double bound) { return {kind, bound}; }
  static Target Limit(double bound) { return {AtMost, bound}; }
};

struct Figure {
  std::string measurement;           // "bulk send", "latency", ...
  std::string name;                  // what the number is
  std::string unit;                  // "MB/s", "us", ...
  std::optional<double> value;       // empty when the measurement failed
  std::optional<double> reference;   // the reference loop's figure, if any
  Target target;
  // Over repeated runs, value and reference are the runs' medians, and the
  // ratio is the median of each run's own ratio (to the reference of that
  // run), with their range; a single run leaves these empty.
  std::optional<double> medianRatio{};
  std::optional<double> lowestRatio{};
  std::optional<double> highestRatio{};
  uint32_t runs = 1;

  std::optional<double> Ratio() const;
  // Met, missed, or nothing to judge.
  std::optional<bool> Met() const;
};

struct MachineInfo {
  int cores = 0;
  std::string cpu;
  std::string kernel;
  double loadAtStart = -1;  // 1-minute load averages: a busy machine skews every figure
  double loadAtEnd = -1;
  std::string cpus;         // where the sides ran (CpuPlan::Describe)
  static MachineInfo OfThisMachine();
};

class Report {
 public:
  void Add(Figure figure) { figures_.push_back(std::move(figure)); }
  // The figures of every run in Runs, each the median over the runs that
  // made it, and every run's failures, after what this report holds.
  void AddMediansOf(const std::vector<Report>& Runs);
  // A measurement that could not be made, with the reason.
  void AddFailure(const std::string& measurement, const std::string& reason);

  const std::vector<Figure>& Figures() const { return figures_; }
  const std::vector<std::string>& Failures() const { return failures_; }

  void PrintTable(std::ostream& out, const MachineInfo& machine) const;
  // Raises BenchError when the file cannot be written.
  void WriteJson(const std::string& path, const MachineInfo& machine, const std::string& command) const;

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> failures_;
};

}  // namespace kepbench
