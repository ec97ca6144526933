// The line under test as its driver keeps it, read through a descriptor of
// the test's own, beside the component's.
#pragma once

#include <termios.h>

namespace kep::uart {

// ttyS1's termios, through a second descriptor (whose open raises DTR and
// RTS); a test failure and zeros when it cannot be read.
termios DriverTermios();

// What the serial driver tells of ttyS1 in /proc/tty/driver/serial, read
// without opening the line (a second opener raises DTR and RTS): its modem
// lines as TIOCM_* bits and the breaks it has counted. A test failure and
// zeros when the line is not there.
struct DriverState {
  int lines = 0;
  int breaks = 0;
};
DriverState ReadDriverState();

}  // namespace kep::uart
