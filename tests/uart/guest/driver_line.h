// The line under test as its driver keeps it, read through a descriptor of
// the test's own, beside the component's.
#pragma once

#include <termios.h>

namespace kep::uart {

// ttyS1's termios; a test failure and zeros when it cannot be read.
termios DriverTermios();

}  // namespace kep::uart
