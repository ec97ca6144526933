// kepbench: the component against the machine's limit, in one run. See
// --help and the README's "Performance" section.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_error.h"
#include "cpu_pinning.h"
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
    const CpuPlan cpus = PlanCpus(options.cpus);
    // First, while this process has no other thread.
    PeerProcess peer(std::max(options.trips + options.warmupTrips, options.bursts), cpus.farEnd);
    // Before any thread starts, so that every thread keeps to these CPUs.
    if (cpus.Pinned()) PinCallingThread(cpus.library);
    MachineInfo machine = MachineInfo::OfThisMachine();
    machine.cpus = cpus.Describe();
    machine.loadAtStart = LoadAverage();
    struct Measurement {
      const char* title;
      void (*measure)(Bench&);
      bool repeated;  // the figures with a ratio to the reference
    };
    const std::map<std::string, Measurement> measurements = {
        {"send", {"bulk send", MeasureBulkSend, true}},
        {"receive", {"bulk receive", MeasureBulkReceive, true}},
        {"lines", {"line receive", MeasureLineReceive, true}},
        {"latency", {"latency", MeasureLatency, true}},
        {"idle", {"idle", MeasureIdle, false}},
        {"scale", {"scale", MeasureScale, false}},
        {"timeout", {"timeout precision", MeasureTimeoutPrecision, false}},
        {"handover", {"thread hand-over", MeasureHandOver, false}},
    };
    const auto runAll = [&](Report& report, bool repeated, const std::string& round) {
      Bench bench{options, peer, report};
      for (const std::string& name : kMeasurements) {
        const Measurement& m = measurements.at(name);
        if (!options.Runs(name) || m.repeated != repeated) continue;
        std::cerr << "kepbench: " << m.title << round << " ..." << std::endl;
        Attempt(bench, m.title, [&] { m.measure(bench); });
      }
    };
    // Every run of the repeated measurements makes all of them, the reference
    // loop right before the component, so that each ratio compares figures
    // made under the same load.
    std::vector<Report> runs(options.repeat);
    const std::string of = " of " + std::to_string(options.repeat);
    for (uint32_t i = 0; i < options.repeat; ++i)
      runAll(runs[i], true, options.repeat > 1 ? ", run " + std::to_string(i + 1) + of : "");
    Report report;
    report.AddMediansOf(runs);
    runAll(report, false, "");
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
