// Processor time, for tests that check that waiting costs nothing.
#pragma once

#include <time.h>

#include <chrono>

#include "host.h"
#include "pump.h"

namespace kep::test {

// What one of the CPU-time clocks (CLOCK_PROCESS_CPUTIME_ID,
// CLOCK_THREAD_CPUTIME_ID) has counted so far.
inline std::chrono::nanoseconds CpuTime(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Processor time of the whole process: every thread, user and system.
inline std::chrono::nanoseconds ProcessCpuTime() { return CpuTime(CLOCK_PROCESS_CPUTIME_ID); }

// Processor time that every thread but the calling one used while the calling
// thread pumped its messages for `duration`. Where the clocks count in steps
// (host.h), each difference may be off by a step either way, so the two
// steps that the subtraction may add are taken off again.
inline std::chrono::nanoseconds OtherThreadsCpuWhilePumping(std::chrono::milliseconds duration) {
  const auto process = CpuTime(CLOCK_PROCESS_CPUTIME_ID);
  const auto self = CpuTime(CLOCK_THREAD_CPUTIME_ID);
  PumpFor(duration);
  const auto other =
      (CpuTime(CLOCK_PROCESS_CPUTIME_ID) - process) - (CpuTime(CLOCK_THREAD_CPUTIME_ID) - self);
  const auto uncertain = 2 * ProcessorTimeStep();
  return other > uncertain ? other - uncertain : std::chrono::nanoseconds(0);
}

}  // namespace kep::test
