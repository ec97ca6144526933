// The wake-up line of a thread's message queue.
//
// Whoever changes a queue raises its signal after the change; the owner thread
// lowers it before it looks at the queue and blocks on it only after the look.
// A change made after the look therefore finds the signal raised, and one made
// before it is seen by the look: no wake-up is lost and nothing polls.
#pragma once

#include <chrono>
#include <optional>

#include "kep/os.h"
#include "unique_fd.h"

namespace kep::os::detail {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing, with the last error set, when the system has no eventfd to spare.
  static std::optional<WakeSignal> Create();

  WakeSignal(WakeSignal&& other) noexcept;
  WakeSignal& operator=(WakeSignal&&) = delete;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // Any thread, after it changed the queue.
  void Raise();
  // The owner thread, before it looks at the queue.
  void Lower();
  // Blocks until the signal is raised or the deadline (none: no limit) has
  // passed, with the clock's precision rather than whole milliseconds.
  void WaitUntil(std::optional<Clock::time_point> deadline);
  // Readable while raised, for waits that also watch kernel objects.
  int Fd() const { return fd_.Get(); }

 private:
  explicit WakeSignal(int eventFd) : fd_(eventFd) {}
  UniqueFd fd_;
};

}  // namespace kep::os::detail
