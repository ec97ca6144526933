/*
 * Answers for a system without Wine, reading resident memory from Linux's /proc.
 */
#include "host.h"

#include <unistd.h>

#include <fstream>

namespace kep::test {

bool RunningUnderWine() { return false; }

std::chrono::nanoseconds ProcessorTimeStep() { return std::chrono::nanoseconds(0); }

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  if (!(statm >> size >> resident)) return -1;
  // statm counts pages: 500 pages of 4096 bytes give 2048000.
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace kep::test
