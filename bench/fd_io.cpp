/*
 * Moves bytes against an absolute deadline. The read and write loops try the system call first and
 * turn to WaitFd only on EAGAIN, so the deadline is looked at only when the descriptor is not
 * ready.
 */
#include "fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "clock.h"

namespace kepbench {

bool WaitFd(int fd, short events, int64_t deadlineNs) {
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. It is worked
    // out anew after an interrupted poll, which keeps signals from extending the wait.
    const int64_t leftMs = (deadlineNs - MonotonicNs() + kNsPerMs - 1) / kNsPerMs;
    if (leftMs <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(leftMs, INT_MAX)));
    if (ready > 0) return (pfd.revents & events) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const void* data, size_t n, int64_t deadlineNs) {
  const auto* bytes = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = write(fd, bytes, n);
    if (written > 0) {
      bytes += written;
      n -= static_cast<size_t>(written);
    } else if (written < 0 && errno == EAGAIN) {
      if (!WaitFd(fd, POLLOUT, deadlineNs)) return false;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadExactly(int fd, void* data, size_t n, int64_t deadlineNs) {
  auto* bytes = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = read(fd, bytes, n);
    if (got > 0) {
      bytes += got;
      n -= static_cast<size_t>(got);
    } else if (got < 0 && errno == EAGAIN) {
      if (!WaitFd(fd, POLLIN, deadlineNs)) return false;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file (read returning 0) also lands here, as fewer than n bytes came.
      return false;
    }
  }
  return true;
}

}  // namespace kepbench
