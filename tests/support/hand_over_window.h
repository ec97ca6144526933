// A window of the calling thread that runs a handler when another thread
// sends it kHandOver, as a component's window runs OnDataAvailable while its
// communication thread waits in SendMessageW for the answer.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "kep/os.h"

namespace kep::test {

class HandOverWindow {
 public:
  static constexpr os::UINT kHandOver = os::WM_USER + 1;

  explicit HandOverWindow(std::function<void()> handler)
      : handler_(std::move(handler)),
        hwnd_(os::CreateWindowExW(0, ClassName(), u"", os::WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  os::GetModuleInstance(), this)) {}
  ~HandOverWindow() {
    if (hwnd_ != nullptr) os::DestroyWindow(hwnd_);
  }
  HandOverWindow(const HandOverWindow&) = delete;
  HandOverWindow& operator=(const HandOverWindow&) = delete;

  os::HWND get() const { return hwnd_; }

  // Serves sent messages until the handler has run or the time-out has
  // passed; whether it ran.
  bool ServeOnce(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    os::MSG msg{};
    while (!ran_ && std::chrono::steady_clock::now() < deadline) {
      (void)os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 100, os::QS_SENDMESSAGE);
      (void)os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_NOREMOVE);
    }
    return ran_;
  }

 private:
  static os::LRESULT KEP_WINAPI Procedure(os::HWND hwnd, os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
    if (message == os::WM_NCCREATE) {
      const auto* create = reinterpret_cast<const os::CREATESTRUCTW*>(lParam);
      os::SetWindowLongPtrW(hwnd, 0, reinterpret_cast<os::LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<HandOverWindow*>(os::GetWindowLongPtrW(hwnd, 0));
    if (message != kHandOver || self == nullptr) return os::DefWindowProcW(hwnd, message, wParam, lParam);
    self->handler_();
    self->ran_ = true;
    return 1;
  }

  static const char16_t* ClassName() {
    static const char16_t* const name = [] {
      os::WNDCLASSW record{};
      record.lpfnWndProc = Procedure;
      record.cbWndExtra = sizeof(os::LONG_PTR);
      record.hInstance = os::GetModuleInstance();
      record.lpszClassName = u"KepTestHandOver";
      (void)os::RegisterClassW(&record);
      return u"KepTestHandOver";
    }();
    return name;
  }

  std::function<void()> handler_;
  bool ran_ = false;  // the window's thread only
  os::HWND hwnd_;
};

}  // namespace kep::test
