// Scale: many ports open at once, each on its own pseudo-terminal pair and
// all owned by this thread. Counted: the threads and the resident memory that
// the open ports add (per port, the components' construction included), and
// the time to open and to close them all. The reference opens and closes the
// same number of slave descriptors and would serve them from one poll loop.
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_error.h"
#include "clock.h"
#include "kep/os.h"
#include "process_stats.h"
#include "pty_line.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

struct ScaleRun {
  int threads = 0;             // added while every port is open
  int threadsLeft = 0;         // still added after every port closed
  double bytesPerPort = 0;
  double openSeconds = 0;
  double closeSeconds = 0;
};

// Each pair takes three descriptors here and the open port a few more.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) ThrowErrno("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ThrowErrno("setrlimit");
}

std::vector<std::unique_ptr<PtyLine>> OpenPtyLines(uint32_t count) {
  std::vector<std::unique_ptr<PtyLine>> lines;
  for (uint32_t i = 0; i < count; ++i) lines.push_back(std::make_unique<PtyLine>());
  return lines;
}

ScaleRun ScaleWithComponent(Bench& bench) {
  const uint32_t count = bench.options.ports;
  const auto lines = OpenPtyLines(count);
  std::vector<std::unique_ptr<MappedPort>> mappings;
  std::vector<std::unique_ptr<kep::TKepComPort>> ports;
  const int threadsBefore = ThreadCount();
  const int64_t memoryBefore = ResidentBytes();
  for (const auto& line : lines) {
    const int32_t number = NextPortNumber();
    mappings.push_back(std::make_unique<MappedPort>(number, line->SlavePath()));
    ports.push_back(std::make_unique<kep::TKepComPort>(nullptr));
    ports.back()->SetPort(number);
    ports.back()->SetOnDataAvailable([port = ports.back().get()](kep::TObject*) { port->ReceiveStr(); });
  }

  ScaleRun run;
  const int64_t openStart = MonotonicNs();
  for (const auto& port : ports) port->SetOpen(true);
  run.openSeconds = Seconds(MonotonicNs() - openStart);
  // Whatever the ports posted while opening is handled before counting.
  ports.front()->ProcessMessages();
  run.threads = ThreadCount() - threadsBefore;
  run.bytesPerPort = static_cast<double>(ResidentBytes() - memoryBefore) / count;
  const int64_t closeStart = MonotonicNs();
  for (const auto& port : ports) port->SetOpen(false);
  run.closeSeconds = Seconds(MonotonicNs() - closeStart);
  run.threadsLeft = ThreadCount() - threadsBefore;
  return run;
}

ScaleRun ScaleWithReference(Bench& bench) {
  const uint32_t count = bench.options.ports;
  const auto lines = OpenPtyLines(count);
  std::vector<UniqueFd> devices;
  devices.reserve(count);
  const int threadsBefore = ThreadCount();
  const int64_t memoryBefore = ResidentBytes();
  ScaleRun run;
  const int64_t openStart = MonotonicNs();
  for (const auto& line : lines) devices.push_back(line->OpenSlave());
  run.openSeconds = Seconds(MonotonicNs() - openStart);
  run.threads = ThreadCount() - threadsBefore;
  run.bytesPerPort = static_cast<double>(ResidentBytes() - memoryBefore) / count;
  const int64_t closeStart = MonotonicNs();
  devices.clear();
  run.closeSeconds = Seconds(MonotonicNs() - closeStart);
  run.threadsLeft = ThreadCount() - threadsBefore;
  return run;
}

}  // namespace

void MeasureScale(Bench& bench) {
  const Options& options = bench.options;
  RaiseDescriptorLimit();
  std::optional<ScaleRun> reference;
  std::optional<ScaleRun> component;
  if (options.RunsReference()) reference = ScaleWithReference(bench);
  if (options.RunsComponent()) component = ScaleWithComponent(bench);
  const auto threads = [](const ScaleRun& run) { return run.threads; };
  const auto threadsLeft = [](const ScaleRun& run) { return run.threadsLeft; };
  const auto memory = [](const ScaleRun& run) { return run.bytesPerPort / 1024; };
  const auto open = [](const ScaleRun& run) { return run.openSeconds * 1e3; };
  const auto close = [](const ScaleRun& run) { return run.closeSeconds * 1e3; };
  const std::string measurement = std::to_string(options.ports) + " ports";
  Report& report = bench.report;
  report.Add({measurement, "threads added while open", "", FigureOf(component, threads),
              FigureOf(reference, threads), Target{}});
  report.Add({measurement, "threads left after closing", "", FigureOf(component, threadsLeft),
              FigureOf(reference, threadsLeft), Target::Limit(0)});
  report.Add({measurement, "memory per port", "KiB", FigureOf(component, memory), FigureOf(reference, memory),
              Target{}});
  report.Add({measurement, "time to open all", "ms", FigureOf(component, open), FigureOf(reference, open),
              Target{}});
  report.Add({measurement, "time to close all", "ms", FigureOf(component, close), FigureOf(reference, close),
              Target{}});
}

}  // namespace kepbench
