/*
 * Creates pseudo-terminal pairs in raw mode, hands out further descriptors on the slave side, and
 * registers a path for a port number for as long as a MappedPort lives.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <climits>

#include "bench_error.h"
#include "kep/os.h"

namespace kepbench {

namespace {

void MakeRaw(int fd, const char* what) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) ThrowErrno(std::string("tcgetattr of ") + what);
  cfmakeraw(&settings);
  // CLOCAL makes the line ignore modem status lines and CREAD enables receiving; VMIN and VTIME at
  // 0 let a read return at once with whatever has arrived.
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) ThrowErrno(std::string("tcsetattr of ") + what);
}

}  // namespace

PtyLine::PtyLine() {
  int master = -1;
  int slave = -1;
  char name[PATH_MAX];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ThrowErrno("openpty");
  // Ownership passes to the members before any step that can throw, so a failure below still
  // closes both descriptors.
  master_ = UniqueFd(master);
  slave_ = UniqueFd(slave);
  slavePath_ = name;
  MakeRaw(slave, slavePath_.c_str());
  if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)
    ThrowErrno("configuring the pseudo-terminal");
}

UniqueFd PtyLine::OpenSlave() const {
  UniqueFd fd(open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) ThrowErrno("open " + slavePath_);
  MakeRaw(fd.Get(), slavePath_.c_str());
  return fd;
}

MappedPort::MappedPort(int32_t n, const std::string& path) : n_(n) { kep::os::SetPortPath(n, path); }

MappedPort::~MappedPort() { kep::os::SetPortPath(n_, ""); }

}  // namespace kepbench
