// A tty's line speed in bits per second, read and written through termios2,
// which carries every rate, also those without a B* constant.
//
// A translation unit of its own: <asm/termbits.h>, which termios2 needs,
// declares a struct termios of its own that clashes with <termios.h>.
#pragma once

#include <cstdint>

namespace kep::os::detail {

// The output speed (the input speed follows it). False with errno set.
bool ReadLineSpeed(int fd, uint32_t& baud);
// Sets input and output to exactly `baud`. False with errno set.
bool WriteLineSpeed(int fd, uint32_t baud);

}  // namespace kep::os::detail
