// Window timers: user32's, on windows of the calling thread only, as every
// backend offers them.
#include "win32.h"

namespace kep::os {

using detail::Fail;
using detail::Forwarded;
using detail::Native;

namespace {

// Whether hWnd is a window of the calling thread; the last error set if not.
bool IsOwnWindow(HWND hWnd) {
  // Thread timers (no window) are not offered.
  if (hWnd == nullptr) return Fail(ERROR_NOT_SUPPORTED);
  const ::DWORD owner = ::GetWindowThreadProcessId(Native(hWnd), nullptr);
  if (owner == 0) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (owner != ::GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

}  // namespace

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, void* lpTimerFunc) {
  // Timer procedures are not offered: WM_TIMER always goes to the window.
  if (lpTimerFunc != nullptr) {
    Fail(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (!IsOwnWindow(hWnd)) return 0;
  const UINT_PTR id = ::SetTimer(Native(hWnd), nIDEvent, uElapse, nullptr);
  return Forwarded(id, id == 0);
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  if (!IsOwnWindow(hWnd)) return FALSE;
  return Forwarded(::KillTimer(Native(hWnd), uIDEvent));
}

}  // namespace kep::os
