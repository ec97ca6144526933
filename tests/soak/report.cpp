/*
 * Does arithmetic on the soak's counters and prints them to stdout as a table: a header, a row per
 * phase, then totals and a verdict. Both operators go through one member-by-member helper, and the
 * summary uses the sum to add up the phases. The header and the rows repeat the same column widths
 * in separate format strings, so a width changed in one must change in the other. Each printer
 * flushes before it returns, so progress shows even when stdout is a pipe or a file.
 */
#include "report.h"

#include <cstdio>
#include <functional>

namespace kepsoak {

namespace {

double MiB(uint64_t Bytes) { return static_cast<double>(Bytes) / (1 << 20); }

double Rate(uint64_t Bytes, double Seconds) { return Seconds > 0 ? MiB(Bytes) / Seconds : 0; }

// Applies Op to every member of the two figures.
template <class Op>
PortFigures Combine(const PortFigures& A, const PortFigures& B, Op op) {
  // Starts at zero, so a counter added to PortFigures but not here would read 0 in every sum and
  // difference.
  PortFigures r;
  for (int m = 0; m < kRxModes; ++m) r.receivedIn[m] = op(A.receivedIn[m], B.receivedIn[m]);
  r.sent = op(A.sent, B.sent);
  r.switches = op(A.switches, B.switches);
  r.notifications = op(A.notifications, B.notifications);
  r.lateTakes = op(A.lateTakes, B.lateTakes);
  r.emptyReceives = op(A.emptyReceives, B.emptyReceives);
  return r;
}

}  // namespace

PortFigures operator+(const PortFigures& A, const PortFigures& B) {
  return Combine(A, B, std::plus<>());
}
// The counters are unsigned: A must be the later reading, as 3 - 5 would wrap to 2^64 - 2.
PortFigures operator-(const PortFigures& A, const PortFigures& B) {
  return Combine(A, B, std::minus<>());
}

uint64_t Received(const PortFigures& Figures) {
  uint64_t sum = 0;
  for (uint64_t bytes : Figures.receivedIn) sum += bytes;
  return sum;
}

void PrintHeader(int Ports, int Owners, uint64_t Window, uint64_t Seed) {
  // The shift drops any part of a KiB: a window of 1536 bytes prints as 1.
  std::printf(
      "kepsoak: %d pseudo-terminal pair%s on %d owner thread%s, window %llu KiB, seed %llu\n",
      Ports, Ports == 1 ? "" : "s", Owners, Owners == 1 ? "" : "s",
      static_cast<unsigned long long>(Window >> 10), static_cast<unsigned long long>(Seed));
  std::printf("%-10s %8s %7s %15s %15s %9s %9s %9s %9s %11s %6s\n", "phase", "seconds", "drain",
              "received", "sent", "rx MiB/s", "tx MiB/s", "notified", "switches", "late takes",
              "lost");
  std::fflush(stdout);
}

void PrintPhase(const PhaseResult& R) {
  const uint64_t received = Received(R.totals);
  // The drain moves bytes too.
  const double seconds = R.trafficSeconds + R.drainSeconds;
  // With 100 MiB received in 9 s of traffic and 1 s of drain, the rate prints as 10.0.
  std::printf(
      "%-10s %8.1f %7.2f %15llu %15llu %9.1f %9.1f %9llu %9llu %11llu %6llu\n", NameOf(R.phase),
      R.trafficSeconds, R.drainSeconds, static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(R.totals.sent), Rate(received, seconds),
      Rate(R.totals.sent, seconds), static_cast<unsigned long long>(R.totals.notifications),
      static_cast<unsigned long long>(R.totals.switches),
      static_cast<unsigned long long>(R.totals.lateTakes), static_cast<unsigned long long>(R.lost));
  std::fflush(stdout);
}

void PrintSummary(const std::vector<PhaseResult>& Results, uint64_t PeakRssKiB, int PeakThreads,
                  int OwnThreads, const std::vector<std::string>& Problems) {
  PortFigures all;
  uint64_t lost = 0;
  double seconds = 0;
  for (const PhaseResult& r : Results) {
    all = all + r.totals;
    lost += r.lost;
    seconds += r.trafficSeconds + r.drainSeconds;
  }
  std::printf("received by the receive mode that Receive ran in, all phases:\n");
  // The cast needs the RxMode values to run from 0 to kRxModes - 1, matching the indexes of
  // receivedIn.
  for (int m = 0; m < kRxModes; ++m)
    std::printf("  %-10s %15llu bytes (%.2f GiB)\n", NameOf(static_cast<RxMode>(m)),
                static_cast<unsigned long long>(all.receivedIn[m]), MiB(all.receivedIn[m]) / 1024);
  std::printf("sent: %llu bytes (%.2f GiB); notifications: %llu; empty receives: %llu\n",
              static_cast<unsigned long long>(all.sent), MiB(all.sent) / 1024,
              static_cast<unsigned long long>(all.notifications),
              static_cast<unsigned long long>(all.emptyReceives));
  std::printf(
      "run: %.1f s; peak resident memory %.1f MiB; peak threads %d (%d of them the soak's own)\n",
      seconds, static_cast<double>(PeakRssKiB) / 1024, PeakThreads, OwnThreads);
  for (const std::string& problem : Problems) std::printf("problem: %s\n", problem.c_str());
  // Either condition alone fails the run: 5 bytes lost with no problems listed prints FAIL with "0
  // corrupted".
  const bool pass = Problems.empty() && lost == 0;
  std::printf("result: %s: %llu bytes lost, %s\n", pass ? "PASS" : "FAIL",
              static_cast<unsigned long long>(lost),
              Problems.empty() ? "0 corrupted" : "see the problems above");
  std::fflush(stdout);
}

}  // namespace kepsoak
