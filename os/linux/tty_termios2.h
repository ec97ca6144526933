// A tty's settings as the kernel keeps them (struct termios2): the flags, the
// control characters and the exact speeds in bits per second, which also
// carry rates without a B* constant. Writing them with TCSETS2 also spares
// the check of the C library's tcsetattr, which fails with EINVAL when the
// driver did not take every bit (a pseudo-terminal keeps 8 data bits and no
// parity) although the rest of the settings has been applied.
//
// A translation unit of its own: <asm/termbits.h>, which declares termios2,
// declares a struct termios of its own that clashes with <termios.h>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kep::os::detail {

inline constexpr size_t kKernelControlChars = 19;

// Laid out like struct termios2.
struct Termios2 {
  uint32_t iflag;
  uint32_t oflag;
  uint32_t cflag;
  uint32_t lflag;
  uint8_t line;
  uint8_t cc[kKernelControlChars];
  uint32_t ispeed;
  uint32_t ospeed;
};

// TCGETS2 and TCSETS2 (at once, TCSANOW). False with errno set.
bool GetTermios2(int fd, Termios2& settings);
bool SetTermios2(int fd, const Termios2& settings);
// A rate without a B* constant, for output and input (BOTHER).
void SetOtherSpeed(Termios2& settings, uint32_t baud);

}  // namespace kep::os::detail
