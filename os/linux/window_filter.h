// Which messages a PeekMessageW or GetMessageW call asks for.
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

// The hWnd of a filter that asks for the thread's own messages only (those
// posted with no window), as Windows spells it.
inline const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(~uintptr_t{0});

struct MessageFilter {
  // Null: every window of the thread and the thread messages.
  HWND window = nullptr;
  // Both 0: every message number.
  UINT first = 0;
  UINT last = 0;

  bool MatchesWindow(HWND hwnd) const {
    if (window == kThreadMessagesOnly) return hwnd == nullptr;
    return window == nullptr || window == hwnd;
  }
  bool MatchesMessage(UINT message) const {
    return (first == 0 && last == 0) || (first <= message && message <= last);
  }
  bool Matches(HWND hwnd, UINT message) const {
    return MatchesWindow(hwnd) && MatchesMessage(message);
  }
};

}  // namespace kep::os::detail
