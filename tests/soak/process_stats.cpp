/*
 * Scans /proc/self/status for three keys, skipping other lines; a key that never appears, or a
 * file that does not open, leaves its field at 0.
 */
#include "process_stats.h"

#include <fstream>
#include <sstream>
#include <string>

namespace kepsoak {

ProcessSample SampleProcess() {
  ProcessSample sample;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmHWM:")
      fields >> sample.peakRssKiB;
    else if (key == "VmRSS:")
      fields >> sample.rssKiB;
    else if (key == "Threads:")
      fields >> sample.threads;
  }
  return sample;
}

}  // namespace kepsoak
