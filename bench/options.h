// The command line of kepbench.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kepbench {

// The measurements, by the names --only takes, in the order they run.
inline const std::vector<std::string> kMeasurements = {"send",  "receive", "lines", "latency",
                                                       "idle", "scale",   "timeout"};

struct Options {
  std::set<std::string> only;     // empty: every measurement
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
  std::string command;            // the command line as given, for the report

  bool Runs(const std::string& measurement) const { return only.empty() || only.count(measurement) != 0; }
};

// Raises BenchError with a message for the user when the arguments are wrong.
// Returns false after printing the help text for --help.
bool ParseOptions(int argc, char** argv, Options& options);

}  // namespace kepbench
