/*
 * Tells tests whether Wine runs them, which processor-time step to allow for, and how much memory
 * is resident.
 */
#include "host.h"

#include "win32.h"

#include <psapi.h>

namespace kep::test {

bool RunningUnderWine() { return os::detail::RunningUnderWine(); }

std::chrono::nanoseconds ProcessorTimeStep() {
  return RunningUnderWine() ? std::chrono::milliseconds(10) : std::chrono::nanoseconds(0);
}

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // A failed query gives -1, which no real size can equal.
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

}  // namespace kep::test
