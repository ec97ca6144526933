// Posting, sending and taking messages: user32's thread message queues.
#include "win32.h"

namespace kep::os {

using detail::Fail;
using detail::Forwarded;
using detail::Native;

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return Forwarded(::PostMessageW(Native(hWnd), Msg, wParam, lParam));
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return Forwarded(::PostThreadMessageW(idThread, Msg, wParam, lParam));
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(Native(hWnd), Msg, wParam, lParam);
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // PM_NOYIELD and the PM_QS_* selections are not offered by every backend.
  if ((wRemoveMsg & ~static_cast<UINT>(PM_REMOVE)) != 0) return Fail(ERROR_NOT_SUPPORTED);
  return Forwarded(
      ::PeekMessageW(Native(lpMsg), Native(hWnd), wMsgFilterMin, wMsgFilterMax, wRemoveMsg));
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const BOOL result = ::GetMessageW(Native(lpMsg), Native(hWnd), wMsgFilterMin, wMsgFilterMax);
  return Forwarded(result, result == -1);
}

BOOL TranslateMessage(const MSG* lpMsg) { return ::TranslateMessage(Native(lpMsg)); }

LRESULT DispatchMessageW(const MSG* lpMsg) { return ::DispatchMessageW(Native(lpMsg)); }

void PostQuitMessage(int nExitCode) { ::PostQuitMessage(nExitCode); }

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace kep::os
