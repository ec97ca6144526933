/*
 * Drives the far end of a pseudo-terminal line with a time limit on waiting. The master is
 * non-blocking, so reads and writes try first and, on EAGAIN, poll for the time left to a deadline
 * fixed at entry. Members hold both descriptors, and a port mapping lasts until it is replaced or
 * the pair is destroyed.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "kep/os.h"

namespace kep::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up, so that 0.3 ms left polls for 1 ms instead of spinning on 0. A past deadline gives 0,
// because poll takes a negative time-out as endless.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until fd is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
    // Also true on an error or hang-up, which the caller's next read or write then meets.
    if (ready > 0) return true;
    // After a signal the time left is computed afresh, so interruptions do not extend the
    // deadline.
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

PtyPair::PtyPair() {
  char name[PATH_MAX];
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ThrowErrno("openpty");
  // Handed to the members before the calls below can throw, so that unwinding destroys their
  // owners.
  masterFd_.Reset(master);
  slaveFd_.Reset(slave);
  slavePath_ = name;
  termios raw{};
  if (tcgetattr(slave, &raw) != 0) ThrowErrno("tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(slave, TCSANOW, &raw) != 0 ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    ThrowErrno("configuring the pseudo-terminal");
  }
}

PtyPair::~PtyPair() {
  if (mappedPort_) os::SetPortPath(*mappedPort_, "");
  // The master goes first, as when the far end hangs up.
  HangUp();
}

void PtyPair::MapToPort(int32_t n) {
  // Moving from port 7 to 8 unmaps 7 here, since the destructor knows only the latest number.
  if (mappedPort_ && *mappedPort_ != n) os::SetPortPath(*mappedPort_, "");
  os::SetPortPath(n, slavePath_);
  mappedPort_ = n;
}

bool PtyPair::WriteMaster(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = write(masterFd_.Get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(masterFd_.Get(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// May return more than n bytes: with n = 10 and 300 waiting, one read can take them all.
std::string PtyPair::ReadMaster(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string received;
  char chunk[65536];
  while (received.size() < n) {
    const ssize_t got = read(masterFd_.Get(), chunk, sizeof chunk);
    if (got > 0) {
      received.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      if (!WaitFor(masterFd_.Get(), POLLIN, deadline)) break;
    } else {
      break;  // end of file or the master is closed
    }
  }
  return received;
}

std::string PtyPair::ReadMasterFor(std::chrono::milliseconds window) {
  // Asks for more than can come, so that the whole window is used.
  return ReadMaster(SIZE_MAX, window);
}

void PtyPair::HangUp() { masterFd_.Reset(); }

}  // namespace kep::test
