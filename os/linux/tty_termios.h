// Loading and storing a tty's line settings: its termios with the exact speed.
#pragma once

#include "termios_translate.h"

namespace kep::os::detail {

// Whether fd is a pseudo-terminal.
bool IsPseudoTerminal(int fd);

// False with errno set.
bool LoadTermios(int fd, TtySettings& tty);
// Applies at once (TCSANOW), the rate exactly, with or without a B*
// constant. False with errno set.
bool StoreTermios(int fd, const TtySettings& tty);

}  // namespace kep::os::detail
