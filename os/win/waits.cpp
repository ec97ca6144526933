// Events and waits: kernel32's, after the checks that keep table handles
// (handle_table.cpp) and the cases kep/os.h leaves unsupported away from it.
#include "win32.h"

namespace kep::os {

using detail::Fail;
using detail::Forwarded;

namespace {

bool AllKernelHandles(DWORD n, const HANDLE* handles) {
  for (DWORD i = 0; i < n; ++i) {
    if (!detail::IsKernelHandle(handles[i])) return false;
  }
  return true;
}

// The checks every wait shares; WAIT_OBJECT_0 when the wait may go ahead.
// A message wait takes one handle fewer: the queue is the last.
DWORD CheckWait(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD limit = MAXIMUM_WAIT_OBJECTS) {
  if (waitAll) {
    Fail(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  if (n > limit || (n > 0 && handles == nullptr)) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (!AllKernelHandles(n, handles)) {
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WAIT_OBJECT_0;
}

DWORD ForwardedWait(::DWORD result) {
  return Forwarded(static_cast<DWORD>(result), result == WAIT_FAILED);
}

}  // namespace

HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    const char16_t* lpName) {
  if (lpName != nullptr && *lpName != u'\0') {
    Fail(ERROR_NOT_SUPPORTED);  // every backend keeps events unnamed
    return nullptr;
  }
  const HANDLE event = ::CreateEventW(static_cast<::SECURITY_ATTRIBUTES*>(lpEventAttributes),
                                      bManualReset, bInitialState, nullptr);
  return Forwarded(event, event == nullptr);
}

BOOL SetEvent(HANDLE hEvent) {
  if (!detail::IsKernelHandle(hEvent)) return Fail(ERROR_INVALID_HANDLE);
  return Forwarded(::SetEvent(hEvent));
}

BOOL ResetEvent(HANDLE hEvent) {
  if (!detail::IsKernelHandle(hEvent)) return Fail(ERROR_INVALID_HANDLE);
  return Forwarded(::ResetEvent(hEvent));
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (const DWORD checked = CheckWait(1, &hHandle, FALSE); checked != WAIT_OBJECT_0) return checked;
  return ForwardedWait(::WaitForSingleObject(hHandle, dwMilliseconds));
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (const DWORD checked = CheckWait(nCount, lpHandles, bWaitAll); checked != WAIT_OBJECT_0) {
    return checked;
  }
  return ForwardedWait(::WaitForMultipleObjects(nCount, lpHandles, FALSE, dwMilliseconds));
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
  if (const DWORD checked = CheckWait(nCount, pHandles, fWaitAll, MAXIMUM_WAIT_OBJECTS - 1);
      checked != WAIT_OBJECT_0) {
    return checked;
  }
  return ForwardedWait(::MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                          // input already waiting counts, as kep/os.h says
                                          MWMO_INPUTAVAILABLE));
}

}  // namespace kep::os
