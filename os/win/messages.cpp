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
  // Wine posts to thread 0, and says ERROR_INVALID_PARAMETER of a thread
  // that is not there; Windows refuses both as ERROR_INVALID_THREAD_ID.
  if (idThread == 0) return Fail(ERROR_INVALID_THREAD_ID);
  if (::PostThreadMessageW(idThread, Msg, wParam, lParam)) return TRUE;
  detail::FailFromKernel();
  if (detail::RunningUnderWine() && GetLastError() == ERROR_INVALID_PARAMETER) {
    return Fail(ERROR_INVALID_THREAD_ID);
  }
  return FALSE;
}

// Sends and dispatches run window procedures, which may leave kernel32's
// last error set; so these tell their own failures by a look first.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!::IsWindow(Native(hWnd))) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return ::SendMessageW(Native(hWnd), Msg, wParam, lParam);
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // PM_NOYIELD and the PM_QS_* selections are not offered by every backend.
  if ((wRemoveMsg & ~static_cast<UINT>(PM_REMOVE)) != 0) return Fail(ERROR_NOT_SUPPORTED);
  // FALSE is also the answer when no message waits, which is no failure.
  // A filter of -1 takes the thread's messages that have no window.
  const bool threadOnly = hWnd == reinterpret_cast<HWND>(~uintptr_t{0});
  if (hWnd != nullptr && !threadOnly && !::IsWindow(Native(hWnd))) {
    return Fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  return ::PeekMessageW(Native(lpMsg), Native(hWnd), wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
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

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Like every backend, only windows of the calling thread (a thread
  // message has none).
  if (lpMsg->hwnd != nullptr) {
    const ::DWORD owner = ::GetWindowThreadProcessId(Native(lpMsg->hwnd), nullptr);
    if (owner == 0) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (owner != ::GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
  }
  return ::DispatchMessageW(Native(lpMsg));
}

void PostQuitMessage(int nExitCode) { ::PostQuitMessage(nExitCode); }

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace kep::os
