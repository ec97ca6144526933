/*
 * Carries a tty's settings between the C library's termios and the kernel's Termios2, field by
 * field, with the speed apart in tty.baud as a plain number.
 */
#include "tty_termios.h"

#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "tty_termios2.h"

namespace kep::os::detail {

namespace {

// The two control character arrays may differ in length; with glibc's NCCS of 32 this gives 19,
// and a longer copy would overrun the kernel's array.
constexpr size_t kSharedControlChars = std::min<size_t>(NCCS, kKernelControlChars);

}  // namespace

bool IsPseudoTerminal(int fd) {
  struct stat node{};
  if (fstat(fd, &node) != 0 || !S_ISCHR(node.st_mode)) return false;
  const unsigned int m = major(node.st_rdev);
  // Only slave majors are compared, so a master's descriptor gives false.
  return m == PTY_SLAVE_MAJOR ||
         (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

bool LoadTermios(int fd, TtySettings& tty) {
  Termios2 kernel{};
  if (!GetTermios2(fd, kernel)) return false;
  tty.attrs = termios{};
  tty.attrs.c_iflag = kernel.iflag;
  tty.attrs.c_oflag = kernel.oflag;
  tty.attrs.c_cflag = kernel.cflag;
  tty.attrs.c_lflag = kernel.lflag;
  tty.attrs.c_line = kernel.line;
  std::memcpy(tty.attrs.c_cc, kernel.cc, kSharedControlChars);
  // Just the output speed is kept; a differing input speed is lost, and StoreTermios writes one
  // rate for both.
  tty.baud = kernel.ospeed;
  return true;
}

bool StoreTermios(int fd, const TtySettings& tty) {
  Termios2 kernel{};
  kernel.iflag = tty.attrs.c_iflag;
  kernel.oflag = tty.attrs.c_oflag;
  kernel.cflag = tty.attrs.c_cflag;
  kernel.lflag = tty.attrs.c_lflag;
  kernel.line = tty.attrs.c_line;
  std::memcpy(kernel.cc, tty.attrs.c_cc, kSharedControlChars);
  // Unless SpeedConstant gives B0, c_cflag must already hold the matching constant, as nothing
  // here puts it in.
  if (SpeedConstant(tty.baud) == B0) {
    SetOtherSpeed(kernel, tty.baud);
  } else {
    // The B* constant of the flags is the rate, for input as well.
    kernel.cflag &= ~static_cast<uint32_t>(CIBAUD);
    kernel.ispeed = tty.baud;
    kernel.ospeed = tty.baud;
  }
  return SetTermios2(fd, kernel);
}

}  // namespace kep::os::detail
