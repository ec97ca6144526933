// Where the benchmark's processes run: the far end on one CPU, this process
// (the component's threads or the reference loop) on two others, so that the
// two sides never take each other's CPU and every run places them alike.
#pragma once

#include <string>
#include <vector>

namespace kepbench {

struct CpuPlan {
  int farEnd = -1;            // -1: not pinned
  std::vector<int> library;   // empty: not pinned
  bool Pinned() const { return farEnd >= 0; }
  std::string Describe() const;
};

// "auto": the last three CPUs this process may run on (unpinned when it may
// run on fewer); "none": unpinned; "F,L1,L2": those CPUs. Raises BenchError
// for anything else, or for a CPU this process may not run on.
CpuPlan PlanCpus(const std::string& option);

// Runs the calling thread, and every thread it starts later, on `cpus`.
// Raises BenchError when the kernel refuses.
void PinCallingThread(const std::vector<int>& cpus);

}  // namespace kepbench
