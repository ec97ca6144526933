#include "local_time.h"

namespace kepcom {

std::tm LocalTime(std::time_t Moment) {
  std::tm local{};
  // Fails only for a year beyond int, which leaves the fields zero.
  (void)localtime_r(&Moment, &local);
  return local;
}

}  // namespace kepcom
