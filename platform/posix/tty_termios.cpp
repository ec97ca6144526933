#include "tty_termios.h"

#include "tty_line_speed.h"

namespace kep::os::detail {

bool LoadTermios(int fd, TtySettings& tty) {
  return tcgetattr(fd, &tty.attrs) == 0 && ReadLineSpeed(fd, tty.baud);
}

bool StoreTermios(int fd, const TtySettings& tty) {
  if (tcsetattr(fd, TCSANOW, &tty.attrs) != 0) return false;
  // A standard rate went with the B* constant of the termios; any other one
  // needs termios2.
  return SpeedConstant(tty.baud) != B0 || WriteLineSpeed(fd, tty.baud);
}

}  // namespace kep::os::detail
