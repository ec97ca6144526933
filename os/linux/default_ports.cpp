// The default port table on Linux (kep::os::PortPath):
//   COM1  .. COM32  ->  /dev/ttyS0   .. /dev/ttyS31    (on-board UARTs)
//   COM33 .. COM64  ->  /dev/ttyUSB0 .. /dev/ttyUSB31  (USB serial adapters)
//   COM65 .. COM96  ->  /dev/ttyACM0 .. /dev/ttyACM31  (USB CDC-ACM modems)
#include <unistd.h>

#include "kernel.h"

namespace kep::os::detail {

namespace {

struct DefaultRange {
  int32_t first;
  int32_t last;
  const char* prefix;
};
constexpr DefaultRange kDefaultTable[] = {
    {1, 32, "/dev/ttyS"},
    {33, 64, "/dev/ttyUSB"},
    {65, 96, "/dev/ttyACM"},
};

}  // namespace

std::string DefaultPortPath(int32_t n) {
  for (const auto& range : kDefaultTable) {
    if (n >= range.first && n <= range.last) return range.prefix + std::to_string(n - range.first);
  }
  return "";
}

std::vector<int32_t> PresentDefaultPorts() {
  std::vector<int32_t> ports;
  for (const auto& range : kDefaultTable) {
    for (int32_t n = range.first; n <= range.last; ++n) {
      if (access(DefaultPortPath(n).c_str(), F_OK) == 0) ports.push_back(n);
    }
  }
  return ports;
}

}  // namespace kep::os::detail
