// Creating and destroying windows, and the default window procedure.
#include "kernel.h"
#include "window_class.h"
#include "window_queue.h"
#include "window_table.h"

namespace kep::os::detail {

namespace {

// Takes a window out of its thread and out of the table; from then on
// nothing reaches it.
void Retire(HWND hwnd, const Window& window) {
  window.owner->RetireWindow(hwnd);
  RemoveWindow(hwnd);
}

// Retires a window unless dismissed, so that a window procedure that throws
// during creation or destruction leaves no half-made window behind.
class RetireGuard {
 public:
  RetireGuard(HWND hwnd, const Window& window) : hwnd_(hwnd), window_(window) {}
  RetireGuard(const RetireGuard&) = delete;
  RetireGuard& operator=(const RetireGuard&) = delete;
  ~RetireGuard() {
    if (armed_) Retire(hwnd_, window_);
  }
  void Dismiss() { armed_ = false; }

 private:
  HWND hwnd_;
  const Window& window_;
  bool armed_ = true;
};

// Two 16-bit values in one LPARAM, low word first (MAKELPARAM).
LPARAM PackedPair(int low, int high) {
  return static_cast<LPARAM>((static_cast<uint32_t>(high) & 0xFFFF) << 16 |
                             (static_cast<uint32_t>(low) & 0xFFFF));
}

}  // namespace

}  // namespace kep::os::detail

namespace kep::os {

HWND CreateWindowExW(DWORD dwExStyle, const char16_t* lpClassName, const char16_t* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                     void* hMenu, HINSTANCE hInstance, void* lpParam) {
  // Windows here only receive messages: nothing is drawn, so styles, position
  // and size are kept for the creation messages only, and there are no child
  // windows or menus.
  if (hWndParent != nullptr || hMenu != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  detail::ClassTemplate cls{};
  if (!detail::FindClassTemplate(hInstance, lpClassName, &cls)) return nullptr;
  detail::ThreadQueue* queue = detail::ThreadQueue::Current();
  if (queue == nullptr) return nullptr;

  auto window = std::make_shared<detail::Window>(cls.procedure, cls.extraBytes,
                                                 queue->shared_from_this());
  const HWND hwnd = detail::InsertWindow(window);
  queue->AddWindow(hwnd);
  detail::RetireGuard guard(hwnd, *window);
  CREATESTRUCTW create{.lpCreateParams = lpParam,
                       .hInstance = hInstance,
                       .hMenu = hMenu,
                       .hwndParent = hWndParent,
                       .cy = nHeight,
                       .cx = nWidth,
                       .y = Y,
                       .x = X,
                       .style = static_cast<LONG>(dwStyle),
                       .lpszName = lpWindowName,
                       .lpszClass = lpClassName,
                       .dwExStyle = dwExStyle};
  const auto createParam = reinterpret_cast<LPARAM>(&create);
  // The messages user32 sends a window that is not shown, in its order; none
  // after the procedure has destroyed the window.
  bool accepted = window->Call(hwnd, WM_NCCREATE, 0, createParam) != FALSE;
  if (accepted && !window->destroying) {
    RECT frame{X, Y, X + nWidth, Y + nHeight};
    window->Call(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&frame));
  }
  accepted = accepted && window->Call(hwnd, WM_CREATE, 0, createParam) != -1;
  if (accepted && !window->destroying) window->Call(hwnd, WM_SIZE, 0, detail::PackedPair(nWidth, nHeight));
  if (accepted && !window->destroying) window->Call(hwnd, WM_MOVE, 0, detail::PackedPair(X, Y));
  // A refusal ends the window with WM_NCDESTROY, the counterpart of the
  // WM_NCCREATE it received, unless the procedure destroyed it itself.
  if (!accepted && !window->destroying) {
    window->destroying = true;
    window->Call(hwnd, WM_NCDESTROY, 0, 0);
  }
  if (!accepted || window->destroying) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  guard.Dismiss();
  return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
  const auto window = detail::LookupWindow(hWnd);
  if (!window) return FALSE;
  if (!window->OwnedByCallingThread()) return detail::Fail(ERROR_ACCESS_DENIED);
  // Called again from its own WM_DESTROY: the destruction under way ends it.
  if (window->destroying) return TRUE;
  window->destroying = true;
  detail::RetireGuard guard(hWnd, *window);
  window->Call(hWnd, WM_DESTROY, 0, 0);
  window->Call(hWnd, WM_NCDESTROY, 0, 0);
  return TRUE;
}

LRESULT KEP_WINAPI DefWindowProcW(HWND, UINT Msg, WPARAM, LPARAM) {
  // Creation goes ahead; nothing else needs an answer from a window that
  // draws nothing.
  return Msg == WM_NCCREATE ? TRUE : 0;
}

}  // namespace kep::os
