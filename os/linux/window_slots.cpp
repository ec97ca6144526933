// The extra bytes of a window, read and written at byte offsets.
#include "kernel.h"
#include "window_table.h"

namespace kep::os::detail {

namespace {

// Stores value (when given) into the slot at index and returns what it held
// before; 0 with ERROR_INVALID_INDEX when the slot lies outside the window's
// extra bytes. Negative indices (GWL_STYLE, GWLP_WNDPROC ...) name nothing
// here, as these windows keep no such data.
template <class T>
T ExchangeSlot(HWND hwnd, int index, const T* value) {
  const auto window = LookupWindow(hwnd);
  if (!window) return 0;
  T previous = 0;
  if (!window->ExchangeSlot(index, sizeof(T), value, &previous)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return previous;
}

}  // namespace

}  // namespace kep::os::detail

namespace kep::os {

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  return detail::ExchangeSlot(hWnd, nIndex, &dwNewLong);
}

LONG GetWindowLongW(HWND hWnd, int nIndex) {
  return detail::ExchangeSlot<LONG>(hWnd, nIndex, nullptr);
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return detail::ExchangeSlot(hWnd, nIndex, &dwNewLong);
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  return detail::ExchangeSlot<LONG_PTR>(hWnd, nIndex, nullptr);
}

}  // namespace kep::os
