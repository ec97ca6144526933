// What every measurement works with, and the measurements themselves. Each
// runs the component and the reference loop on fresh pseudo-terminal pairs of
// its own, one after the other, and adds its figures to the report; a
// failure raises BenchError and leaves the other measurements to run.
//
// In a component run the state its handlers use is declared before the port,
// so that it outlives the port: closing may still run a last hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "peer.h"
#include "report.h"

namespace kepbench {

struct Bench {
  const Options& options;
  PeerProcess& peer;
  Report& report;
};

// The longest any single run of a measurement may take before it counts as
// failed; the peer's jobs get the same deadline.
inline constexpr std::chrono::seconds kRunLimit{60};
inline int64_t RunDeadline(int64_t startNs) {
  return startNs + std::chrono::nanoseconds(kRunLimit).count();
}

// A port number no earlier run has used, so that no mapping lingers.
int32_t NextPortNumber();

// Starts a job on the peer, with the run's time limit as its deadline.
void StartPeer(Bench& bench, PeerJob job, int fd);
// Waits for the job's report; raises BenchError when the peer failed.
PeerReport FinishPeer(Bench& bench);

// Runs one part of a measurement: a failure is added to the report as
// `what` and the other parts go on.
void Attempt(Bench& bench, const std::string& what, const std::function<void()>& part);

// measure() when `selected`, else nothing (a side that is not run).
template <class Measure>
auto RunIf(bool selected, Measure&& measure) -> std::optional<decltype(measure())> {
  if (!selected) return std::nullopt;
  return measure();
}

// f(run) when the run was made, else nothing (a side that did not run).
template <class Run, class F>
std::optional<double> FigureOf(const std::optional<Run>& run, F&& f) {
  if (!run) return std::nullopt;
  return static_cast<double>(f(*run));
}

inline double Seconds(int64_t ns) { return static_cast<double>(ns) * 1e-9; }
// Decimal megabytes, as MB/s is meant.
inline double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) * 1e-6; }

void MeasureBulkSend(Bench& bench);
void MeasureBulkReceive(Bench& bench);
void MeasureLineReceive(Bench& bench);
void MeasureLatency(Bench& bench);
void MeasureIdle(Bench& bench);
void MeasureScale(Bench& bench);
void MeasureTimeoutPrecision(Bench& bench);
void MeasureHandOver(Bench& bench);

}  // namespace kepbench
