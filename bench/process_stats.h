// What the kernel counts for this process: CPU time, context switches,
// threads and resident memory, whole-process and per thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kepbench {

// getrusage(RUSAGE_SELF): every thread of the process, ended ones included.
struct Usage {
  double cpuSeconds = 0;  // user + system
  int64_t voluntarySwitches = 0;
  int64_t involuntarySwitches = 0;

  int64_t Switches() const { return voluntarySwitches + involuntarySwitches; }
};
Usage ProcessUsage();
Usage operator-(const Usage& after, const Usage& before);

// One thread of this process, from /proc/self/task/<tid>.
struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  int64_t voluntarySwitches = 0;
  int64_t involuntarySwitches = 0;
  int64_t cpuTicks = 0;  // utime + stime, in clock ticks
};
std::vector<ThreadSample> ThreadSamples();

pid_t CurrentThreadId();
// "Threads:" of /proc/self/status.
int ThreadCount();
// Resident set size from /proc/self/statm.
int64_t ResidentBytes();
// The peak resident set size (VmHWM) since the last ResetResidentPeak.
int64_t ResidentPeakBytes();
// Starts a new peak at the current resident set size (/proc/self/clear_refs);
// raises BenchError when the kernel refuses.
void ResetResidentPeak();
// The 1-minute load average, from /proc/loadavg.
double LoadAverage();

}  // namespace kepbench
