// Timeout precision: the far side stamps CLOCK_MONOTONIC into shared memory
// right before it writes a burst, then waits for one byte back. In timeout
// mode OnDataAvailable should come RxTimeout after the burst; its delay is
// taken at the handler's entry. The reference loop polls with RxTimeout as
// the time-out after every read and takes its stamp when poll times out.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_error.h"
#include "clock.h"
#include "fd_io.h"
#include "kep/os.h"
#include "owner_loop.h"
#include "pty_line.h"
#include "samples.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

// Bytes in one burst, and the size of the receive buffer in both loops.
constexpr uint32_t kBurst = 64;
constexpr uint8_t kAck = 0x06;

struct BurstRun {
  std::vector<int64_t> delaysNs;
};

// Runs all bursts through the port's events. The handler for received data records one delay per
// complete burst and sends the reply that lets the far side go on, so at most one burst is under
// way.
BurstRun BurstsWithComponent(Bench& bench) {
  const uint32_t total = bench.options.bursts;
  const SharedStamps& stamps = bench.peer.Stamps();
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  BurstRun run;
  run.delaysNs.reserve(total);
  std::vector<uint8_t> burst(kBurst);
  uint32_t have = 0;
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  port.SetRxTimeout(static_cast<int32_t>(bench.options.rxTimeoutMs));
  port.SetOnDataAvailable([&](kep::TObject*) {
    // Taken before the bytes are fetched, so the time spent in Receive does not count as delay.
    const int64_t now = MonotonicNs();
    while (const uint32_t announced = port.RxCount()) {
      const uint32_t got = port.Receive(burst.data(), static_cast<int32_t>(std::min(announced, kBurst)));
      if (got == 0) break;
      have += got;
    }
    // An event may find only part of a burst: after 40 of 64 bytes the count is kept, and the
    // delay is taken from the event that brings the rest.
    if (have < kBurst) return;
    // The number of delays so far is also the index of the current burst's stamp, read before
    // push_back adds to it: the first burst uses slot 0.
    run.delaysNs.push_back(now - stamps.Load(run.delaysNs.size()));
    have = 0;
    port.Send(&kAck, 1);
  });
  // The last acknowledgement may wait in the transmit buffer for the
  // previous one's transmit-empty report: the run ends once it has gone out.
  port.SetOnDataSent([&](kep::TObject*) {
    if (run.delaysNs.size() == total) kep::os::PostQuitMessage(0);
  });
  // The port opens before the peer starts; otherwise the time to open it could enter the first
  // delay.
  port.SetOpen(true);

  StartPeer(bench, BurstsJob(total, kBurst), line.Master());
  const bool ended = RunMessageLoop(port, kRunLimit);
  if (run.delaysNs.size() != total)
    throw BenchError(std::to_string(run.delaysNs.size()) + " of " + std::to_string(total) +
                     " bursts announced within the time limit");
  if (!ended) throw BenchError("no transmit-empty report for the last acknowledgement within the time limit");
  FinishPeer(bench);
  port.SetOpen(false);
  return run;
}

// Takes the same bursts with poll and read on a slave descriptor of its own, in this thread and
// without the port's events.
BurstRun BurstsWithReference(Bench& bench) {
  const uint32_t total = bench.options.bursts;
  const int quietMs = static_cast<int>(bench.options.rxTimeoutMs);
  const SharedStamps& stamps = bench.peer.Stamps();
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  BurstRun run;
  run.delaysNs.reserve(total);
  std::vector<uint8_t> burst(kBurst);
  StartPeer(bench, BurstsJob(total, kBurst), line.Master());
  const int64_t deadline = RunDeadline(MonotonicNs());
  uint32_t have = 0;
  while (run.delaysNs.size() < total) {
    if (MonotonicNs() > deadline) throw BenchError("the reference loop ran out of time");
    pollfd wait{device.Get(), POLLIN, 0};
    // With no bytes in hand the wait is only for the next burst, so it is 100 times longer: 2 s
    // for an RxTimeout of 20 ms. Once bytes have come, RxTimeout itself measures the silence.
    const int ready = poll(&wait, 1, have == 0 ? quietMs * 100 : quietMs);
    if (ready < 0 && errno != EINTR) ThrowErrno("the reference loop's poll");
    if (ready == 0 && have > 0) {
      run.delaysNs.push_back(MonotonicNs() - stamps.Load(run.delaysNs.size()));
      have = 0;
      if (!WriteAll(device.Get(), &kAck, 1, deadline)) ThrowErrno("the reference loop's reply");
      continue;
    }
    // An idle time-out or an interrupted poll goes back to the deadline check.
    if (ready <= 0) continue;
    const ssize_t got = read(device.Get(), burst.data(), burst.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) ThrowErrno("the reference loop's read");
    have += static_cast<uint32_t>(got);
  }
  FinishPeer(bench);
  return run;
}

}  // namespace

void MeasureTimeoutPrecision(Bench& bench) {
  const Options& options = bench.options;
  std::optional<BurstRun> reference;
  std::optional<BurstRun> component;
  if (options.RunsReference()) reference = BurstsWithReference(bench);
  if (options.RunsComponent()) component = BurstsWithComponent(bench);
  const double timeout = options.rxTimeoutMs;
  // Summarize gives microseconds; dividing by 1e3 makes milliseconds, the unit of the rows and of
  // RxTimeout.
  const auto p50 = [](const BurstRun& run) { return Summarize(run.delaysNs).p50 / 1e3; };
  const auto p99 = [](const BurstRun& run) { return Summarize(run.delaysNs).p99 / 1e3; };
  // Each delay includes the silence being waited for, so the timeout is subtracted: a p99 of 21.5
  // ms with a timeout of 20 ms is 1.5 ms late, within the limit of 2.
  const auto late = [&](const BurstRun& run) { return Summarize(run.delaysNs).p99 / 1e3 - timeout; };
  const auto max = [](const BurstRun& run) { return Summarize(run.delaysNs).max / 1e3; };
  const std::string measurement = "timeout " + std::to_string(options.rxTimeoutMs) + " ms";
  Report& report = bench.report;
  report.Add({measurement, "last byte to OnDataAvailable, p50", "ms", FigureOf(component, p50),
              FigureOf(reference, p50), Target{}});
  report.Add({measurement, "p99", "ms", FigureOf(component, p99), FigureOf(reference, p99), Target{}});
  report.Add({measurement, "p99 beyond RxTimeout", "ms", FigureOf(component, late), FigureOf(reference, late),
              Target::Limit(2.0)});
  report.Add({measurement, "max", "ms", FigureOf(component, max), FigureOf(reference, max), Target{}});
}

}  // namespace kepbench
