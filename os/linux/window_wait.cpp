// Waiting for kernel objects and for the calling thread's messages together.
#include <algorithm>
#include <chrono>

#include "kernel.h"
#include "window_queue.h"

namespace kep::os::detail {

namespace {

using Clock = ThreadQueue::Clock;

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A wait time for WaitForObjectsOrFd, rounded up so that the wait never ends
// early and then passes again with nothing to do.
DWORD MillisecondsUntil(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

}  // namespace

}  // namespace kep::os::detail

namespace kep::os {

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
  using detail::Clock;
  if (fWaitAll) {
    detail::Fail(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // The queue takes the last of the wait's slots.
  if (nCount >= MAXIMUM_WAIT_OBJECTS || (nCount > 0 && pHandles == nullptr)) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  detail::ThreadQueue* queue = detail::ThreadQueue::Current();
  if (queue == nullptr) return WAIT_FAILED;
  const DWORD queueReady = WAIT_OBJECT_0 + nCount;
  std::optional<Clock::time_point> deadline;
  if (dwMilliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
  const detail::MessageFilter anyTimer{};

  for (;;) {
    queue->Wake().Lower();
    if ((queue->WaitingInput() & dwWakeMask) != 0) {
      // Signalled handles still come first: the queue is the wait's last object.
      if (nCount > 0) {
        const DWORD handle = detail::WaitForObjectsOrFd(nCount, pHandles, 0, -1);
        if (handle != WAIT_TIMEOUT) return handle;
      }
      return queueReady;
    }
    std::optional<Clock::time_point> wakeAt = deadline;
    if ((dwWakeMask & QS_TIMER) != 0) wakeAt = detail::Earlier(wakeAt, queue->NextTimerDue(anyTimer));
    if (nCount == 0) {
      queue->Wake().WaitUntil(wakeAt, detail::WakeSignal::Outlook::kQuiet);
    } else {
      queue->Wake().BeginFdPoll();
      const DWORD woken = detail::WaitForObjectsOrFd(nCount, pHandles,
                                                     detail::MillisecondsUntil(wakeAt),
                                                     queue->Wake().Fd());
      queue->Wake().EndFdPoll();
      if (woken < nCount || woken == WAIT_FAILED) return woken;
    }
    if (deadline && Clock::now() >= *deadline &&
        (queue->WaitingInput() & dwWakeMask) == 0) {
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace kep::os
