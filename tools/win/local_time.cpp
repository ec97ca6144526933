#include "local_time.h"

namespace kepcom {

std::tm LocalTime(std::time_t Moment) {
  std::tm local{};
  // Fails only for a moment before 1970 or after 3000, which leaves the fields zero.
  (void)localtime_s(&local, &Moment);
  return local;
}

}  // namespace kepcom
