// Windows: user32's own, created for the calling thread. Like on every
// backend they only receive messages: they are never shown and have no
// parent or menu.
#include <algorithm>
#include <vector>

#include "win32.h"

// 32-bit user32 has no ...LongPtr entries: its header maps them to the Long
// ones by macro, which would also rename the kep::os functions below.
namespace {
LONG_PTR NativeSetLongPtr(::HWND h, int index, LONG_PTR value) { return SetWindowLongPtrW(h, index, value); }
LONG_PTR NativeGetLongPtr(::HWND h, int index) { return GetWindowLongPtrW(h, index); }
}  // namespace
#undef SetWindowLongPtrW
#undef GetWindowLongPtrW

namespace kep::os {

using detail::Fail;
using detail::Forwarded;
using detail::Native;

namespace {

// The slot calls take byte offsets into the window's extra bytes only: the
// negative indices (GWLP_WNDPROC ...) name data the other backends do not
// keep.
template <class Exchange>
auto ExchangeSlot(int nIndex, Exchange&& exchange) -> decltype(exchange()) {
  if (nIndex < 0) {
    Fail(ERROR_INVALID_INDEX);
    return 0;
  }
  // A slot that held 0 is told from a failure by the last error, which the
  // call sets only when it fails.
  ::SetLastError(ERROR_SUCCESS);
  const auto previous = exchange();
  return Forwarded(previous, previous == 0 && ::GetLastError() != ERROR_SUCCESS);
}

}  // namespace

HWND CreateWindowExW(DWORD dwExStyle, const char16_t* lpClassName, const char16_t* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                     void* hMenu, HINSTANCE hInstance, void* lpParam) {
  if (hWndParent != nullptr || hMenu != nullptr) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const ::HWND hwnd = ::CreateWindowExW(dwExStyle, Native(lpClassName), Native(lpWindowName), dwStyle,
                                        X, Y, nWidth, nHeight, nullptr, nullptr, Native(hInstance),
                                        lpParam);
  if (hwnd != nullptr) return detail::FromNative(hwnd);
  detail::FailFromKernel();
  // Wine names a missing class as GetClassInfoW does; Windows' CreateWindowExW
  // says ERROR_CANNOT_FIND_WND_CLASS.
  if (GetLastError() == ERROR_CLASS_DOES_NOT_EXIST) Fail(ERROR_CANNOT_FIND_WND_CLASS);
  return nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  const ::HWND native = Native(hWnd);
  const ::DWORD owner = ::GetWindowThreadProcessId(native, nullptr);
  if (owner == 0) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (owner != ::GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
  // Called again from the window's own WM_DESTROY: the destruction under way
  // ends it. user32 would start over (Wine until its stack of calls gives
  // out, without WM_NCDESTROY).
  thread_local std::vector<::HWND> destroying;
  if (std::find(destroying.begin(), destroying.end(), native) != destroying.end()) return TRUE;
  destroying.push_back(native);
  const BOOL destroyed = ::DestroyWindow(native);
  const ::DWORD error = ::GetLastError();
  destroying.erase(std::find(destroying.begin(), destroying.end(), native));
  if (destroyed) return TRUE;
  return Fail(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : static_cast<DWORD>(error));
}

BOOL IsWindow(HWND hWnd) { return ::IsWindow(Native(hWnd)); }

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  return ExchangeSlot(nIndex, [&] {
    return static_cast<LONG>(::SetWindowLongW(Native(hWnd), nIndex, dwNewLong));
  });
}

LONG GetWindowLongW(HWND hWnd, int nIndex) {
  return ExchangeSlot(nIndex,
                      [&] { return static_cast<LONG>(::GetWindowLongW(Native(hWnd), nIndex)); });
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return ExchangeSlot(nIndex, [&] { return NativeSetLongPtr(Native(hWnd), nIndex, dwNewLong); });
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  return ExchangeSlot(nIndex, [&] { return NativeGetLongPtr(Native(hWnd), nIndex); });
}

LRESULT KEP_WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(Native(hWnd), Msg, wParam, lParam);
}

}  // namespace kep::os
