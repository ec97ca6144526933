/*
 * Runs the waits of the thread that owns the port. PumpUntil dispatches messages, tests the
 * caller's condition and the deadline, and then blocks until a message, a handle or the deadline
 * wakes it. A helper thread wakes it by signalling a WakeEvent whose handle was passed in.
 * RunFailure keeps an error from inside a handler until ThrowIfSet raises it outside.
 */
#include "owner_loop.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli.h"

namespace kepcom {

kep::os::DWORD MillisecondsUntil(std::optional<Clock::time_point> Deadline) {
  if (!Deadline) return kep::os::INFINITE;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and PumpUntil would spin until the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - Clock::now()).count();
  // INFINITE itself is excluded: a finite deadline stays finite.
  return static_cast<kep::os::DWORD>(std::clamp<int64_t>(left, 0, kep::os::INFINITE - 1));
}

std::optional<Clock::time_point> DeadlineAfter(std::optional<double> Seconds) {
  if (!Seconds) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*Seconds));
}

std::string TimedOutAfter(double Seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", Seconds);
  return std::string("timed out after ") + text + " s";
}

bool PumpUntil(kep::TKepComPort& Port, const std::function<bool()>& Done,
               std::optional<Clock::time_point> Deadline,
               std::span<const kep::os::HANDLE> Handles,
               const std::function<void(size_t Index)>& OnSignal) {
  const auto count = static_cast<kep::os::DWORD>(Handles.size());
  for (;;) {
    Port.ProcessMessages();
    // Tested after the dispatch, which may have just fulfilled it, and before the deadline, so a
    // condition met at the last moment still counts as success.
    if (Done()) return true;
    if (Deadline && Clock::now() >= *Deadline) return false;
    const kep::os::DWORD result = kep::os::MsgWaitForMultipleObjects(
        count, Handles.data(), kep::os::FALSE, MillisecondsUntil(Deadline), kep::os::QS_ALLINPUT);
    if (result == kep::os::WAIT_FAILED)
      throw RuntimeError("waiting for the port failed (system error " +
                         std::to_string(kep::os::GetLastError()) + ")");
    // Results from WAIT_OBJECT_0 on are handle indexes; WAIT_OBJECT_0 + count means that a message
    // came. That and a timeout need nothing here, as the next round handles both.
    if (result < kep::os::WAIT_OBJECT_0 + count && OnSignal) OnSignal(result - kep::os::WAIT_OBJECT_0);
  }
}

void RunFailure::Set(std::string Message) {
  // Later failures are often consequences of the first, so they do not replace it.
  if (!message_) message_ = std::move(Message);
}

void RunFailure::Guard(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const std::exception& error) {
    Set(error.what());
  }
}

void RunFailure::ThrowIfSet() const {
  if (message_) throw RuntimeError(*message_);
}

WakeEvent::WakeEvent()
    : handle_(kep::os::CreateEventW(nullptr, kep::os::FALSE, kep::os::FALSE, nullptr)) {
  if (!handle_.Valid())
    throw RuntimeError("cannot create an event (system error " +
                       std::to_string(kep::os::GetLastError()) + ")");
}

// The event is this object's own and open for its whole life: setting it
// cannot fail.
void WakeEvent::Signal() const { (void)kep::os::SetEvent(handle_.Get()); }

}  // namespace kepcom
