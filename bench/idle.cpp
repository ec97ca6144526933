// Idle: one open port with every event enabled and every handler assigned,
// left alone while the owner thread sits in MessageLoop. A timer thread
// takes the kernel's counts of every thread after a settling time and again
// at the end of the idle period, then posts WM_QUIT. The figures are the
// wake-ups (context switches) and CPU ticks of every thread but the timer
// thread itself; the whole process's counts, timer included, are shown too.
// The reference is a thread blocked in poll on the line's descriptor.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_error.h"
#include "kep/os.h"
#include "process_stats.h"
#include "pty_line.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

constexpr std::chrono::milliseconds kSettle{300};

struct IdleCounts {
  int64_t switches = 0;  // threads other than the timer
  int64_t cpuTicks = 0;
  Usage process;         // getrusage over the idle period, timer included
};

// Sleeps through the settling time and the idle period on its own thread,
// taking the counts at both ends; then calls `end` on that thread.
class IdleTimer {
 public:
  IdleTimer(std::chrono::seconds idle, std::function<void()> end)
      : thread_([this, idle, end = std::move(end)] { Run(idle, end); }) {}
  ~IdleTimer() {
    if (thread_.joinable()) thread_.join();
  }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Waits for the timer thread to end, then gives its counts.
  IdleCounts Counts() {
    if (thread_.joinable()) thread_.join();
    return counts_;
  }

 private:
  void Run(std::chrono::seconds idle, const std::function<void()>& end) {
    const pid_t self = CurrentThreadId();
    std::this_thread::sleep_for(kSettle);
    const std::vector<ThreadSample> start = ThreadSamples();
    const Usage processStart = ProcessUsage();
    std::this_thread::sleep_for(idle);
    const Usage processEnd = ProcessUsage();
    const std::vector<ThreadSample> finish = ThreadSamples();
    for (const ThreadSample& thread : finish) {
      if (thread.tid == self) continue;
      int64_t switches = thread.voluntarySwitches + thread.involuntarySwitches;
      int64_t ticks = thread.cpuTicks;
      for (const ThreadSample& earlier : start) {
        if (earlier.tid != thread.tid) continue;
        switches -= earlier.voluntarySwitches + earlier.involuntarySwitches;
        ticks -= earlier.cpuTicks;
      }
      counts_.switches += switches;
      counts_.cpuTicks += ticks;
    }
    counts_.process = processEnd - processStart;
    end();
  }

  IdleCounts counts_;
  std::thread thread_;
};

void IgnoreLine(kep::TObject*, bool) {}

IdleCounts IdleWithComponent(Bench& bench) {
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  port.SetPortOptions({kep::EventCtsDsr, kep::EventError});
  port.SetOnDataAvailable([&port](kep::TObject*) { port.ReceiveStr(); });
  port.SetOnDataSent([](kep::TObject*) {});
  port.SetOnSendProgress([](kep::TObject*, int32_t) {});
  port.SetOnCtsChanged(IgnoreLine);
  port.SetOnDsrChanged(IgnoreLine);
  port.SetOnError([](kep::TObject*, uint32_t) {});
  port.SetOnBGException([](kep::TObject*, kep::Exception&) {});
  port.SetOpen(true);
  const kep::os::DWORD owner = kep::os::GetCurrentThreadId();
  IdleTimer timer(std::chrono::seconds(bench.options.idleSeconds),
                  [owner] { kep::os::PostThreadMessageW(owner, kep::os::WM_QUIT, 0, 0); });
  port.MessageLoop();
  const IdleCounts counts = timer.Counts();
  port.SetOpen(false);
  return counts;
}

IdleCounts IdleWithReference(Bench& bench) {
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  const UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.Valid()) ThrowErrno("eventfd");
  IdleTimer timer(std::chrono::seconds(bench.options.idleSeconds), [&stop] {
    const uint64_t one = 1;
    // A full counter would already wake the loop.
    [[maybe_unused]] const ssize_t written = write(stop.Get(), &one, sizeof one);
  });
  pollfd waits[2] = {{device.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
  while (waits[1].revents == 0) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) ThrowErrno("the reference loop's poll");
  }
  return timer.Counts();
}

}  // namespace

void MeasureIdle(Bench& bench) {
  const Options& options = bench.options;
  std::optional<IdleCounts> reference;
  std::optional<IdleCounts> component;
  if (options.RunsReference()) reference = IdleWithReference(bench);
  if (options.RunsComponent()) component = IdleWithComponent(bench);
  const auto switches = [](const IdleCounts& c) { return c.switches; };
  const auto ticks = [](const IdleCounts& c) { return c.cpuTicks; };
  const auto processSwitches = [](const IdleCounts& c) { return c.process.Switches(); };
  const auto processCpu = [](const IdleCounts& c) { return c.process.cpuSeconds * 1e3; };
  const std::string measurement = "idle " + std::to_string(options.idleSeconds) + " s";
  Report& report = bench.report;
  report.Add({measurement, "wake-ups (context switches), not timer", "", FigureOf(component, switches),
              FigureOf(reference, switches), Target::Limit(0)});
  report.Add({measurement, "CPU ticks, not timer", "ticks", FigureOf(component, ticks),
              FigureOf(reference, ticks), Target::Limit(0)});
  report.Add({measurement, "process context switches, timer incl.", "",
              FigureOf(component, processSwitches), FigureOf(reference, processSwitches), Target{}});
  report.Add({measurement, "process CPU time, timer incl.", "ms", FigureOf(component, processCpu),
              FigureOf(reference, processCpu), Target{}});
}

}  // namespace kepbench
