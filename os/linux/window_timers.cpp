// The timer list, and SetTimer and KillTimer on the calling thread's queue.
#include "window_timers.h"

#include <algorithm>

#include "kernel.h"
#include "window_queue.h"
#include "window_table.h"

namespace kep::os::detail {

void TimerList::Set(HWND window, UINT_PTR id, Clock::duration interval, Clock::time_point now) {
  const Timer timer{window, id, interval, now + interval};
  auto existing = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
    return t.window == window && t.id == id;
  });
  if (existing != timers_.end()) {
    *existing = timer;
  } else {
    timers_.push_back(timer);
  }
}

bool TimerList::Kill(HWND window, UINT_PTR id) {
  return std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; }) !=
         0;
}

void TimerList::KillAll(HWND window) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
}

std::optional<TimerList::Expiry> TimerList::TakeDue(const MessageFilter& filter,
                                                    Clock::time_point now, bool remove) {
  if (!filter.MatchesMessage(WM_TIMER)) return std::nullopt;
  Timer* first = nullptr;
  for (Timer& timer : timers_) {
    if (timer.due <= now && filter.MatchesWindow(timer.window) &&
        (first == nullptr || timer.due < first->due)) {
      first = &timer;
    }
  }
  if (first == nullptr) return std::nullopt;
  if (remove) {
    const auto missed = (now - first->due) / first->interval;
    first->due += (missed + 1) * first->interval;
  }
  return Expiry{first->window, first->id};
}

bool TimerList::AnyDue(Clock::time_point now) const {
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due <= now; });
}

std::optional<TimerList::Clock::time_point> TimerList::NextDue(const MessageFilter& filter) const {
  std::optional<Clock::time_point> next;
  if (!filter.MatchesMessage(WM_TIMER)) return next;
  for (const Timer& timer : timers_) {
    if (filter.MatchesWindow(timer.window) && (!next || timer.due < *next)) next = timer.due;
  }
  return next;
}

namespace {

// Windows' USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM.
constexpr UINT kShortestInterval = 10;
constexpr UINT kLongestInterval = 0x7FFFFFFF;

// The window of a timer call: a live window of the calling thread, or null
// with the last error set.
std::shared_ptr<Window> TimerWindow(HWND hWnd) {
  // Thread timers (no window) are not offered.
  if (hWnd == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto window = LookupWindow(hWnd);
  if (window && !window->OwnedByCallingThread()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return window;
}

}  // namespace

}  // namespace kep::os::detail

namespace kep::os {

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, void* lpTimerFunc) {
  // Timer procedures are not offered: WM_TIMER always goes to the window.
  if (lpTimerFunc != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const auto window = detail::TimerWindow(hWnd);
  if (!window) return 0;
  const UINT elapse = std::clamp(uElapse, detail::kShortestInterval, detail::kLongestInterval);
  if (!window->owner->SetTimer(hWnd, nIDEvent, std::chrono::milliseconds(elapse))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // As in Windows, timer id 0 is valid and reported as 1, so that the result
  // stays non-zero.
  return nIDEvent != 0 ? nIDEvent : 1;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  const auto window = detail::TimerWindow(hWnd);
  if (!window) return FALSE;
  if (!window->owner->KillTimer(hWnd, uIDEvent)) return detail::Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

}  // namespace kep::os
