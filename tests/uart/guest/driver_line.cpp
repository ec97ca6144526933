/*
 * Looks at ttyS1 from beside the component in two ways: through the termios of a second
 * descriptor, and by parsing the text table that the serial driver keeps in /proc. Either way a
 * line that cannot be read is recorded as a gtest failure and comes back as zeros, so the calling
 * test runs on to its own checks.
 */
#include "driver_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kep/unique_fd.h"
#include "peer_link.h"

namespace kep::uart {

termios DriverTermios() {
  termios attrs{};
  // Root opens a line that its first opener made exclusive.
  const os::UniqueFd fd(open(kLinePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid() || tcgetattr(fd.Get(), &attrs) != 0) {
    ADD_FAILURE() << kLinePath << ": " << std::strerror(errno);
    return termios{};
  }
  return attrs;
}

DriverState ReadDriverState() {
  static const struct {
    const char* name;
    int bit;
  } kLines[] = {{"RTS", TIOCM_RTS}, {"DTR", TIOCM_DTR}, {"CTS", TIOCM_CTS},
                {"DSR", TIOCM_DSR}, {"CD", TIOCM_CAR}, {"RI", TIOCM_RNG}};
  std::ifstream table("/proc/tty/driver/serial");
  std::string entry;
  while (std::getline(table, entry)) {
    // "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 brk:1 RTS|CTS|DTR|DSR|CD"
    if (entry.rfind("1: ", 0) != 0) continue;
    DriverState state;
    std::istringstream words(entry);
    std::string word;
    while (words >> word) {
      if (word.rfind("brk:", 0) == 0) state.breaks = std::stoi(word.substr(4));
      // Words with a colon are counters or settings such as tx:0; the word without one lists the
      // raised lines. RTS|DTR thus gives TIOCM_RTS | TIOCM_DTR, and an unlisted name adds nothing.
      if (word.find(':') != std::string::npos) continue;
      std::istringstream names(word);
      std::string name;
      while (std::getline(names, name, '|')) {
        for (const auto& line : kLines) {
          if (name == line.name) state.lines |= line.bit;
        }
      }
    }
    return state;
  }
  ADD_FAILURE() << "no ttyS1 in /proc/tty/driver/serial";
  return DriverState{};
}

}  // namespace kep::uart
