#include "driver_line.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

}  // namespace kep::uart
