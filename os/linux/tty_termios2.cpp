/*
 * Passes settings through the TCGETS2 and TCSETS2 ioctls by copying whole structs bytewise, which
 * is valid only while both layouts agree.
 */
#include "tty_termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>
#include <type_traits>

namespace kep::os::detail {

namespace {

// Guards those copies: cc starts at byte 17 and its 19 characters end at 36, where ispeed follows
// without padding.
static_assert(sizeof(Termios2) == sizeof(termios2));
static_assert(offsetof(Termios2, cc) == offsetof(termios2, c_cc));
static_assert(offsetof(Termios2, ispeed) == offsetof(termios2, c_ispeed));
static_assert(kKernelControlChars == NCCS);

}  // namespace

bool GetTermios2(int fd, Termios2& settings) {
  termios2 kernel{};
  if (ioctl(fd, TCGETS2, &kernel) != 0) return false;
  std::memcpy(&settings, &kernel, sizeof settings);
  return true;
}

bool SetTermios2(int fd, const Termios2& settings) {
  termios2 kernel{};
  std::memcpy(&kernel, &settings, sizeof kernel);
  return ioctl(fd, TCSETS2, &kernel) == 0;
}

void SetOtherSpeed(Termios2& settings, uint32_t baud) {
  settings.cflag &= ~static_cast<uint32_t>(CBAUD | CIBAUD);
  // BOTHER makes the kernel read the numeric speeds; the shifted copy does so for input.
  settings.cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.ispeed = baud;
  settings.ospeed = baud;
}

}  // namespace kep::os::detail
