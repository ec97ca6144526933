// What the machine charges for handing work to a thread that has gone to
// sleep, the step that the component's path from the device to a handler
// has and the reference loop has not: two threads pass a token back and
// forth through a futex (std::atomic wait/notify), each busy for a while
// before it passes it on, so that the other has gone to sleep by then. The
// figures are what each pass costs beyond the busy time: processor time
// (the sleep, the wake-up call, the switch back in) and time until the
// woken thread runs. No reference: this is the machine, not the component.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "bench.h"
#include "clock.h"
#include "process_stats.h"

namespace kepbench {

namespace {

constexpr int kPasses = 20'000;
// Longer than a wait takes to go to sleep, short enough to be quick.
constexpr std::chrono::microseconds kBusy{20};

void BusyFor(std::chrono::microseconds busy) {
  const auto end = std::chrono::steady_clock::now() + busy;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The bare system call, without the looks before sleeping that
// std::atomic::wait makes, which would be counted as the hand-over's cost.
long Futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Waits until the token is `mine`, busies itself, and passes it to `next`.
void Pass(std::atomic<uint32_t>& token, uint32_t mine, uint32_t next) {
  for (uint32_t seen = token.load(); seen != mine; seen = token.load()) Futex(token, FUTEX_WAIT_PRIVATE, seen);
  BusyFor(kBusy);
  token.store(next);
  Futex(token, FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace

void MeasureHandOver(Bench& bench) {
  std::atomic<uint32_t> token{0};
  const Usage before = ProcessUsage();
  const int64_t start = MonotonicNs();
  std::thread partner([&] {
    for (int i = 0; i < kPasses / 2; ++i) Pass(token, 1, 0);
  });
  for (int i = 0; i < kPasses / 2; ++i) Pass(token, 0, 1);
  partner.join();
  const double elapsedUs = static_cast<double>(MonotonicNs() - start) / 1e3;
  const Usage used = ProcessUsage() - before;
  const double busyUs = static_cast<double>(kBusy.count());
  const std::string measurement = "thread hand-over";
  Report& report = bench.report;
  report.Add({measurement, "CPU per hand-over to a sleeping thread", "us",
              used.cpuSeconds * 1e6 / kPasses - busyUs, std::nullopt, Target{}});
  report.Add({measurement, "time until the woken thread runs", "us", elapsedUs / kPasses - busyUs, std::nullopt,
              Target{}});
  report.Add({measurement, "sleeps per hand-over", "", static_cast<double>(used.voluntarySwitches) / kPasses,
              std::nullopt, Target{}});
}

}  // namespace kepbench
