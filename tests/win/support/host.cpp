/*
 * Tells tests whether Wine runs them and how coarse processor times are there.
 */
#include "host.h"

#include "win32.h"

namespace kep::test {

bool RunningUnderWine() { return os::detail::RunningUnderWine(); }

std::chrono::nanoseconds ProcessorTimeStep() {
  return RunningUnderWine() ? std::chrono::milliseconds(10) : std::chrono::nanoseconds(0);
}

}  // namespace kep::test
