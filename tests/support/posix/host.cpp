/*
 * Fixed answers for POSIX hosts: no Wine, no clock step.
 */
#include "host.h"

namespace kep::test {

bool RunningUnderWine() { return false; }

std::chrono::nanoseconds ProcessorTimeStep() { return std::chrono::nanoseconds(0); }

}  // namespace kep::test
