// kepbench: the component against the machine's limit, in one run. See
// --help and the README's "Performance" section.
#include <cstdlib>
#include <iostream>
#include <map>

#include "bench.h"
#include "bench_error.h"
#include "options.h"
#include "peer.h"
#include "process_stats.h"
#include "report.h"

int main(int argc, char** argv) {
  using namespace kepbench;
  Options options;
  try {
    if (!ParseOptions(argc, argv, options)) return 0;
  } catch (const BenchError& error) {
    std::cerr << "kepbench: " << error.what() << "\n";
    return 2;
  }
  // Only the pseudo-terminals that the benchmark maps may be opened, never a
  // serial device of the machine.
  setenv("KEP_COM_DEFAULTS", "0", 1);

  try {
    // First, while this process has no other thread.
    PeerProcess peer(std::max(options.trips + options.warmupTrips, options.bursts));
    Report report;
    Bench bench{options, peer, report};
    MachineInfo machine = MachineInfo::OfThisMachine();
    machine.loadAtStart = LoadAverage();
    const std::map<std::string, std::pair<const char*, void (*)(Bench&)>> measurements = {
        {"send", {"bulk send", MeasureBulkSend}},
        {"receive", {"bulk receive", MeasureBulkReceive}},
        {"lines", {"line receive", MeasureLineReceive}},
        {"latency", {"latency", MeasureLatency}},
        {"idle", {"idle", MeasureIdle}},
        {"scale", {"scale", MeasureScale}},
        {"timeout", {"timeout precision", MeasureTimeoutPrecision}},
    };
    for (const std::string& name : kMeasurements) {
      if (!options.Runs(name)) continue;
      const auto& [title, measure] = measurements.at(name);
      std::cerr << "kepbench: " << title << " ..." << std::endl;
      Attempt(bench, title, [&] { measure(bench); });
    }
    machine.loadAtEnd = LoadAverage();
    std::cout << "\n";
    report.PrintTable(std::cout, machine);
    if (!options.jsonPath.empty()) report.WriteJson(options.jsonPath, machine, options.command);
    return report.Failures().empty() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "kepbench: " << error.what() << "\n";
    return 2;
  }
}
