// Waiting on the thread that owns a TKepComPort: every wait of kepcom goes
// through here, so that the component's events keep flowing while the tool
// waits for its own conditions, for kernel events of its helper threads, or
// for a deadline. Never polls: it blocks until a message or a handle wakes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kep/os.h"
#include "kep/unique_handle.h"
#include "uKepComport.h"

namespace kepcom {

using Clock = std::chrono::steady_clock;

// Milliseconds left until Deadline for a kep::os wait: INFINITE for none,
// 0 once passed.
kep::os::DWORD MillisecondsUntil(std::optional<Clock::time_point> Deadline);

// Now plus Seconds (--timeout); none for none.
std::optional<Clock::time_point> DeadlineAfter(std::optional<double> Seconds);
// "timed out after 2.5 s".
std::string TimedOutAfter(double Seconds);

// Dispatches the port's messages until Done() holds (true) or the deadline
// passes (false; none: no deadline). When one of Handles (auto-reset kernel
// events) is signalled, OnSignal gets its index. Raises RuntimeError when the
// wait itself fails.
bool PumpUntil(kep::TKepComPort& Port, const std::function<bool()>& Done,
               std::optional<Clock::time_point> Deadline,
               std::span<const kep::os::HANDLE> Handles = {},
               const std::function<void(size_t Index)>& OnSignal = {});

// The first failure of a run. Event handlers report through it instead of
// raising: an exception must not leave a component's event.
class RunFailure {
 public:
  void Set(std::string Message);
  bool IsSet() const { return message_.has_value(); }
  // Runs Body and keeps what it raises.
  void Guard(const std::function<void()>& Body);
  // Raises RuntimeError with the kept message, if any.
  void ThrowIfSet() const;

 private:
  std::optional<std::string> message_;
};

// An auto-reset kernel event owned for its lifetime, to wake the owner
// thread from a helper thread.
class WakeEvent {
 public:
  WakeEvent();
  kep::os::HANDLE Handle() const { return handle_.Get(); }
  void Signal() const;

 private:
  kep::os::UniqueHandle handle_;
};

}  // namespace kepcom
