// What the tests need to know about the system they run on.
#pragma once

#include <chrono>
#include <cstdint>

namespace kep::test {

// Whether the Windows build runs under Wine rather than on Windows, for the
// few assertions where Wine behaves differently (each skip says why). False
// on every other system.
bool RunningUnderWine();

// The step in which the processor-time clocks count: zero where they count
// finely. Wine counts processor time in the Linux kernel's 10 ms ticks.
std::chrono::nanoseconds ProcessorTimeStep();

// The memory of this process that is resident now (its working set), in
// bytes; -1 when the system cannot say.
int64_t ResidentBytes();

}  // namespace kep::test
