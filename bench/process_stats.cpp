#include "process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bench_error.h"

namespace kepbench {

namespace {

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// The value after `key` in a "Key:\tvalue" file such as /proc/.../status.
int64_t StatusField(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// utime + stime of a /proc/<pid>/task/<tid>/stat line. The name field may
// hold spaces and parentheses, so counting starts after its last ')'.
int64_t CpuTicksOf(const std::string& statLine) {
  const size_t end = statLine.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(statLine.substr(end + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

}  // namespace

Usage ProcessUsage() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) ThrowErrno("getrusage");
  return Usage{Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

Usage operator-(const Usage& after, const Usage& before) {
  return Usage{after.cpuSeconds - before.cpuSeconds,
               after.voluntarySwitches - before.voluntarySwitches,
               after.involuntarySwitches - before.involuntarySwitches};
}

std::vector<ThreadSample> ThreadSamples() {
  std::vector<ThreadSample> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) ThrowErrno("opendir /proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    ThreadSample sample;
    sample.tid = static_cast<pid_t>(std::stol(entry->d_name));
    std::ifstream(dir + "/comm") >> sample.name;
    sample.voluntarySwitches = StatusField(dir + "/status", "voluntary_ctxt_switches:");
    sample.involuntarySwitches = StatusField(dir + "/status", "nonvoluntary_ctxt_switches:");
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    sample.cpuTicks = CpuTicksOf(stat);
    // A thread that ended while it was being read is left out.
    if (sample.voluntarySwitches >= 0 && sample.cpuTicks >= 0) threads.push_back(sample);
  }
  closedir(tasks);
  return threads;
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int ThreadCount() { return static_cast<int>(StatusField("/proc/self/status", "Threads:")); }

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t sizePages = 0;
  int64_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) throw BenchError("cannot read /proc/self/statm");
  return residentPages * sysconf(_SC_PAGESIZE);
}

int64_t ResidentPeakBytes() {
  const int64_t kib = StatusField("/proc/self/status", "VmHWM:");
  if (kib < 0) throw BenchError("cannot read VmHWM of /proc/self/status");
  return kib * 1024;
}

void ResetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  // "5" resets the peak resident set size to the current one.
  clear << "5";
  clear.flush();
  if (!clear) throw BenchError("cannot reset the resident peak through /proc/self/clear_refs");
}

double LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double oneMinute = -1;
  loadavg >> oneMinute;
  return oneMinute;
}

}  // namespace kepbench
