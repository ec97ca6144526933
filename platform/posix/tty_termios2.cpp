#include "tty_line_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kep::os::detail {

bool ReadLineSpeed(int fd, uint32_t& baud) {
  termios2 attrs{};
  if (ioctl(fd, TCGETS2, &attrs) != 0) return false;
  baud = attrs.c_ospeed;
  return true;
}

bool WriteLineSpeed(int fd, uint32_t baud) {
  termios2 attrs{};
  if (ioctl(fd, TCGETS2, &attrs) != 0) return false;
  attrs.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
  attrs.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  attrs.c_ispeed = baud;
  attrs.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &attrs) == 0;
}

}  // namespace kep::os::detail
