// Echo latency. The far side stamps CLOCK_MONOTONIC into shared memory right
// before it writes a message and then waits for the message to come back; on
// this side the stamp is read as soon as the message is complete: for the
// component, inside OnDataAvailable on the owner thread, right after the
// Receive that took its last byte; for the reference, right after the read()
// that did. The delay between the two stamps is the one-way figure. The
// round trip figure is the far side's, from its stamp until the whole echo
// had arrived: it adds the reply (Send or write()) and the way back.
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
#include "process_stats.h"
#include "pty_line.h"
#include "samples.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

struct EchoRun {
  std::vector<int64_t> delaysNs;      // one way, of the timed round trips (no warm-up)
  std::vector<int64_t> roundTripsNs;  // the same round trips, as the far side saw them
  Usage usage;                        // over every round trip
};

// Collects the delay of each completed message, skipping the warm-up.
class DelayLog {
 public:
  DelayLog(const SharedStamps& stamps, uint32_t warmup, uint32_t timed)
      : stamps_(stamps), warmup_(warmup), total_(warmup + timed) {
    delays_.reserve(timed);
  }
  void MessageComplete(int64_t nowNs) {
    if (next_ >= warmup_) delays_.push_back(nowNs - stamps_.Load(next_));
    ++next_;
  }
  bool Done() const { return next_ >= total_; }
  uint32_t Completed() const { return next_; }
  uint32_t Total() const { return total_; }
  std::vector<int64_t> Take() { return std::move(delays_); }
  // Once the far side's job has ended.
  std::vector<int64_t> RoundTrips() const {
    std::vector<int64_t> trips;
    trips.reserve(total_ - warmup_);
    for (uint32_t i = warmup_; i < total_; ++i) trips.push_back(stamps_.LoadRoundTrip(i));
    return trips;
  }

 private:
  const SharedStamps& stamps_;
  uint32_t warmup_;
  uint32_t total_;
  uint32_t next_ = 0;
  std::vector<int64_t> delays_;
};

EchoRun EchoWithComponent(Bench& bench, uint32_t size) {
  DelayLog log(bench.peer.Stamps(), bench.options.warmupTrips, bench.options.trips);
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  std::vector<uint8_t> message(size);
  uint32_t have = 0;
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  port.SetOnDataAvailable([&](kep::TObject*) {
    while (const uint32_t announced = port.RxCount()) {
      const uint32_t got = port.Receive(message.data() + have, static_cast<int32_t>(std::min(announced, size - have)));
      if (got == 0) break;
      have += got;
      if (have < size) continue;
      log.MessageComplete(MonotonicNs());
      have = 0;
      port.Send(message.data(), static_cast<int32_t>(size));
    }
  });
  // The last echo may wait in the transmit buffer for the previous one's
  // transmit-empty report: the run ends once it has gone out.
  port.SetOnDataSent([&](kep::TObject*) {
    if (log.Done()) kep::os::PostQuitMessage(0);
  });
  port.SetOpen(true);

  EchoRun run;
  const Usage before = ProcessUsage();
  StartPeer(bench, EchoJob(log.Total(), size), line.Master());
  const bool ended = RunMessageLoop(port, kRunLimit);
  run.usage = ProcessUsage() - before;
  if (!log.Done())
    throw BenchError(std::to_string(log.Completed()) + " of " + std::to_string(log.Total()) +
                     " round trips within the time limit");
  // Said here rather than left to the far side, which would only report
  // that its last reply never came.
  if (!ended) throw BenchError("no transmit-empty report for the last reply within the time limit");
  FinishPeer(bench);
  port.SetOpen(false);
  run.delaysNs = log.Take();
  run.roundTripsNs = log.RoundTrips();
  return run;
}

EchoRun EchoWithReference(Bench& bench, uint32_t size) {
  DelayLog log(bench.peer.Stamps(), bench.options.warmupTrips, bench.options.trips);
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  std::vector<uint8_t> message(size);
  EchoRun run;
  const Usage before = ProcessUsage();
  StartPeer(bench, EchoJob(log.Total(), size), line.Master());
  const int64_t deadline = RunDeadline(MonotonicNs());
  uint32_t have = 0;
  while (!log.Done()) {
    if (!WaitFd(device.Get(), POLLIN, deadline))
      throw BenchError(std::to_string(log.Completed()) + " of " + std::to_string(log.Total()) +
                       " reference round trips within the time limit");
    const ssize_t got = read(device.Get(), message.data() + have, size - have);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) ThrowErrno("the reference loop's read");
    have += static_cast<uint32_t>(got);
    if (have < size) continue;
    log.MessageComplete(MonotonicNs());
    have = 0;
    if (!WriteAll(device.Get(), message.data(), size, deadline)) ThrowErrno("the reference loop's reply");
  }
  run.usage = ProcessUsage() - before;
  FinishPeer(bench);
  run.delaysNs = log.Take();
  run.roundTripsNs = log.RoundTrips();
  return run;
}

}  // namespace

void MeasureLatency(Bench& bench) {
  const Options& options = bench.options;
  for (const uint32_t size : {1u, 64u}) {
    if (!options.RunsPart("latency", std::to_string(size))) continue;
    const std::string label = std::to_string(size) + (size == 1 ? " byte" : " bytes");
    Attempt(bench, "latency, " + label, [&] {
      std::optional<EchoRun> component;
      std::optional<EchoRun> reference;
      if (options.RunsReference()) reference = EchoWithReference(bench, size);
      if (options.RunsComponent()) component = EchoWithComponent(bench, size);
      const auto p50 = [](const EchoRun& run) { return Summarize(run.delaysNs).p50; };
      const auto p99 = [](const EchoRun& run) { return Summarize(run.delaysNs).p99; };
      const auto max = [](const EchoRun& run) { return Summarize(run.delaysNs).max; };
      const auto tripP50 = [](const EchoRun& run) { return Summarize(run.roundTripsNs).p50; };
      const auto tripP99 = [](const EchoRun& run) { return Summarize(run.roundTripsNs).p99; };
      const double trips = options.trips + options.warmupTrips;
      const auto cpu = [&](const EchoRun& run) { return run.usage.cpuSeconds * 1e6 / trips; };
      const auto switches = [&](const EchoRun& run) { return static_cast<double>(run.usage.Switches()) / trips; };
      Report& report = bench.report;
      const std::string measurement = "latency, " + label;
      report.Add({measurement, "far write to OnDataAvailable, p50", "us", FigureOf(component, p50),
                  FigureOf(reference, p50), Target{}});
      report.Add({measurement, "p99", "us", FigureOf(component, p99), FigureOf(reference, p99),
                  Target{}});
      report.Add({measurement, "max", "us", FigureOf(component, max), FigureOf(reference, max), Target{}});
      report.Add({measurement, "round trip (send path included), p50", "us", FigureOf(component, tripP50),
                  FigureOf(reference, tripP50), Target::Ratio(Target::RatioAtMost, 1.10)});
      report.Add({measurement, "round trip p99", "us", FigureOf(component, tripP99),
                  FigureOf(reference, tripP99), Target::Ratio(Target::RatioAtMost, 1.5)});
      report.Add({measurement, "CPU time per round trip", "us", FigureOf(component, cpu),
                  FigureOf(reference, cpu), Target::Ratio(Target::RatioAtMost, 1.5)});
      report.Add({measurement, "context switches per round trip", "", FigureOf(component, switches),
                  FigureOf(reference, switches), Target{}});
    });
  }
}

}  // namespace kepbench
