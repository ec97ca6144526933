// The window timers of one thread.
//
// A timer posts nothing: WM_TIMER is made up when the thread looks for a
// message and the timer is due, so a timer has at most one WM_TIMER pending,
// and a killed timer can leave none behind. The times are passed in, so that
// the bookkeeping can be tested without waiting.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "kep/os.h"
#include "window_filter.h"

namespace kep::os::detail {

class TimerList {
 public:
  using Clock = std::chrono::steady_clock;

  struct Expiry {
    HWND window;
    UINT_PTR id;
  };

  // Starts timer (window, id), or restarts it when it exists: either way it is
  // next due one interval after now.
  void Set(HWND window, UINT_PTR id, Clock::duration interval, Clock::time_point now);
  // False when there is no such timer.
  bool Kill(HWND window, UINT_PTR id);
  void KillAll(HWND window);

  // The timer that the filter asks for and that has been due longest at now.
  // Taking it (remove) schedules its next expiry at the first point of its
  // period still ahead of now: a late retrieval drops the periods it missed
  // instead of delivering them in a burst.
  std::optional<Expiry> TakeDue(const MessageFilter& filter, Clock::time_point now, bool remove);
  bool AnyDue(Clock::time_point now) const;
  // When the next timer that the filter asks for is due.
  std::optional<Clock::time_point> NextDue(const MessageFilter& filter) const;

 private:
  struct Timer {
    HWND window;
    UINT_PTR id;
    Clock::duration interval;
    Clock::time_point due;
  };
  std::vector<Timer> timers_;
};

}  // namespace kep::os::detail
