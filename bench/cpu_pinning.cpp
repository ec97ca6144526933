/*
 * Turns the CPU option into a plan that gives the far end one CPU and this process two, and
 * applies such a list to the calling thread. Automatic and explicit choices are both held against
 * the affinity mask the kernel reports, so a plan names only CPUs that were allowed when it was
 * made. A default plan means unpinned.
 */
#include "cpu_pinning.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "bench_error.h"

namespace kepbench {

namespace {

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    throw BenchError(std::string("sched_getaffinity: ") + std::strerror(errno));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(static_cast<size_t>(cpu), &set)) cpus.push_back(cpu);
  return cpus;
}

// The loop also runs when start equals the text's size, so an empty text or a trailing comma
// yields an empty field, which from_chars rejects: "1,2," fails at its fourth field.
std::vector<int> CpuList(const std::string& text) {
  std::vector<int> cpus;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    int cpu = -1;
    const char* first = text.data() + start;
    const char* last = text.data() + comma;
    const auto [rest, error] = std::from_chars(first, last, cpu);
    if (error != std::errc() || rest != last || cpu < 0 || cpu >= CPU_SETSIZE)
      throw BenchError("--cpus takes auto, none or three CPU numbers FAR,LIB1,LIB2, not '" + text + "'");
    cpus.push_back(cpu);
    start = comma + 1;
  }
  if (cpus.size() != 3 || cpus[0] == cpus[1] || cpus[0] == cpus[2] || cpus[1] == cpus[2])
    throw BenchError("--cpus takes three different CPU numbers FAR,LIB1,LIB2, not '" + text + "'");
  return cpus;
}

}  // namespace

std::string CpuPlan::Describe() const {
  if (!Pinned()) return "not pinned";
  std::string text = "far end on CPU " + std::to_string(farEnd) + ", this process on CPUs ";
  for (size_t i = 0; i < library.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(library[i]);
  return text;
}

CpuPlan PlanCpus(const std::string& option) {
  if (option == "none") return {};
  const std::vector<int> allowed = AllowedCpus();
  std::vector<int> cpus;
  if (option == "auto") {
    if (allowed.size() < 3) return {};
    // The mask was read in ascending order: with CPUs 0 to 7 allowed, the far end gets 5 and this
    // process 6 and 7.
    cpus.assign(allowed.end() - 3, allowed.end());
  } else {
    cpus = CpuList(option);
    for (int cpu : cpus)
      if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
        throw BenchError("--cpus: this process may not run on CPU " + std::to_string(cpu));
  }
  return {cpus[0], {cpus[1], cpus[2]}};
}

// An empty list makes an empty mask, which the kernel refuses, so an unpinned plan's list must not
// be passed here.
void PinCallingThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(static_cast<size_t>(cpu), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    throw BenchError(std::string("sched_setaffinity: ") + std::strerror(errno));
}

}  // namespace kepbench
