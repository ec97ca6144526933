#include "window_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kernel.h"

namespace kep::os::detail {

std::optional<WakeSignal> WakeSignal::Create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    FailErrno();
    return std::nullopt;
  }
  return WakeSignal(fd);
}

WakeSignal::WakeSignal(WakeSignal&& other) noexcept = default;

WakeSignal::~WakeSignal() = default;

void WakeSignal::Raise() {
  const uint64_t one = 1;
  // Fails only when the counter is already near its limit, that is raised.
  [[maybe_unused]] const ssize_t written = write(fd_.Get(), &one, sizeof one);
}

void WakeSignal::Lower() {
  uint64_t count = 0;
  // EAGAIN just means the signal was not raised.
  [[maybe_unused]] const ssize_t got = read(fd_.Get(), &count, sizeof count);
}

void WakeSignal::WaitUntil(std::optional<Clock::time_point> deadline) {
  pollfd pfd{fd_.Get(), POLLIN, 0};
  for (;;) {
    timespec timeout{};
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return;
      const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    }
    const int ready = ppoll(&pfd, 1, deadline ? &timeout : nullptr, nullptr);
    // An interrupted wait goes on; any other result ends it and the caller
    // looks at the queue again.
    if (ready >= 0 || errno != EINTR) return;
  }
}

}  // namespace kep::os::detail
