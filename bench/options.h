// The command line of kepbench.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kepbench {

// The measurements, by the names --only takes, in the order they run.
inline const std::vector<std::string> kMeasurements = {"send", "receive", "lines",   "latency",
                                                       "idle", "scale",   "timeout", "handover"};
// The parts that --only can pick with "measurement:part".
inline const std::map<std::string, std::vector<std::string>> kParts = {
    {"send", {"tx", "8192"}},
    {"receive", {"raw", "threshold", "timeout"}},
    {"latency", {"1", "64"}},
};

// Which implementation runs: both for the figures, one alone for profiling.
enum class Side { Both, Component, Reference };

struct Options {
  // Measurement -> the parts picked (empty: all of them); empty: everything.
  std::map<std::string, std::set<std::string>> only;
  Side side = Side::Both;
  uint32_t repeat = 5;            // runs of the measurements with a ratio; medians count
  std::string jsonPath;           // empty: no JSON file
  uint64_t bulkBytes = 256ull << 20;
  uint32_t txBuffer = 1 << 20;    // besides the default 8192, which always runs too
  uint32_t lines = 1'000'000;
  uint32_t lineLength = 40;
  uint32_t trips = 20'000;
  uint32_t warmupTrips = 200;
  uint32_t idleSeconds = 10;
  uint32_t ports = 256;
  uint32_t bursts = 200;
  uint32_t rxTimeoutMs = 20;
  uint32_t threshold = 4096;
  std::string cpus = "auto";     // see PlanCpus
  std::string command;            // the command line as given, for the report

  bool Runs(const std::string& measurement) const { return only.empty() || only.count(measurement) != 0; }
  bool RunsPart(const std::string& measurement, const std::string& part) const;
  bool RunsComponent() const { return side != Side::Reference; }
  bool RunsReference() const { return side != Side::Component; }
};

// Raises BenchError with a message for the user when the arguments are wrong.
// Returns false after printing the help text for --help.
bool ParseOptions(int argc, char** argv, Options& options);

}  // namespace kepbench
