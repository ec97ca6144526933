// Utility windows: hidden windows whose messages go to a method.
#include <mutex>
#include <string>

#include "kep/classes.h"
#include "kep/os.h"

namespace kep {

namespace {

constexpr char16_t kUtilWindowClass[] = u"KepUtilWindow";

// What slot 0 of a utility window points to. It goes with the window's last
// message (WM_NCDESTROY), but not while the method is still running, which
// happens when the method deallocates its own window.
struct WindowTarget {
  explicit WindowTarget(TWndMethod m) : method(std::move(m)) {}
  TWndMethod method;
  int activeCalls = 0;
  bool windowGone = false;
};

// The window that DeallocateHWnd is destroying on this thread: its method is
// no longer called, since its object is usually being destroyed.
thread_local os::HWND windowBeingDeallocated = nullptr;

WindowTarget* TargetOf(os::HWND wnd) {
  return reinterpret_cast<WindowTarget*>(os::GetWindowLongPtrW(wnd, 0));
}

void ReleaseIfDone(WindowTarget* target) {
  if (target->windowGone && target->activeCalls == 0) delete target;
}

class ActiveCall {
 public:
  explicit ActiveCall(WindowTarget* target) : target_(target) { ++target_->activeCalls; }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
  ~ActiveCall() {
    --target_->activeCalls;
    ReleaseIfDone(target_);
  }

 private:
  WindowTarget* target_;
};

std::mutex exceptionHandlerLock;
TWndExceptionHandler exceptionHandler;

void ReportMethodException(Exception& e) {
  TWndExceptionHandler handler;
  {
    std::lock_guard lock(exceptionHandlerLock);
    handler = exceptionHandler;
  }
  if (handler) handler(e);
}

os::LRESULT CallMethod(WindowTarget* target, os::UINT msg, os::WPARAM wParam, os::LPARAM lParam) {
  ActiveCall call(target);
  // The framework's record is 32 bits wide in every field.
  TMessage message{msg, static_cast<uint32_t>(wParam), static_cast<int32_t>(lParam), 0};
  try {
    target->method(message);
  } catch (...) {
    try {
      HandleCurrentException(ReportMethodException);
    } catch (...) {
      // A failing handler, or no memory for the report: nowhere left to go.
    }
  }
  return message.Result;
}

os::LRESULT KEP_WINAPI UtilWindowProc(os::HWND wnd, os::UINT msg, os::WPARAM wParam,
                                      os::LPARAM lParam) {
  WindowTarget* target = TargetOf(wnd);
  // Messages during creation come before the method is attached.
  if (target == nullptr) return os::DefWindowProcW(wnd, msg, wParam, lParam);
  const bool deliver = wnd != windowBeingDeallocated;
  if (msg == os::WM_NCDESTROY) {
    os::SetWindowLongPtrW(wnd, 0, 0);
    target->windowGone = true;
  }
  os::LRESULT result = 0;
  if (deliver) {
    result = CallMethod(target, msg, wParam, lParam);
  } else {
    result = os::DefWindowProcW(wnd, msg, wParam, lParam);
    ReleaseIfDone(target);
  }
  return result;
}

// Registers the class for this module unless it is there; false with the
// system's error when it cannot be had.
bool EnsureUtilWindowClass(os::HINSTANCE instance) {
  os::WNDCLASSW found{};
  if (os::GetClassInfoW(instance, kUtilWindowClass, &found)) return true;
  const os::WNDCLASSW utilClass{0,       UtilWindowProc, 0,       sizeof(os::LONG_PTR),
                                instance, nullptr,       nullptr, nullptr,
                                nullptr, kUtilWindowClass};
  // Another thread may have registered it in between.
  return os::RegisterClassW(&utilClass) != 0 ||
         os::GetLastError() == os::ERROR_CLASS_ALREADY_EXISTS;
}

[[noreturn]] void RaiseNoWindow() {
  throw EOutOfResources("AllocateHWnd: cannot create a window (error " +
                        std::to_string(os::GetLastError()) + ")");
}

}  // namespace

os::HWND AllocateHWnd(TWndMethod Method) {
  const os::HINSTANCE instance = os::GetModuleInstance();
  if (!EnsureUtilWindowClass(instance)) RaiseNoWindow();
  const os::HWND wnd = os::CreateWindowExW(os::WS_EX_TOOLWINDOW, kUtilWindowClass, u"",
                                           os::WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                                           nullptr);
  if (wnd == nullptr) RaiseNoWindow();
  // Without a method the window answers everything with DefWindowProcW.
  if (Method) {
    os::SetWindowLongPtrW(wnd, 0, reinterpret_cast<os::LONG_PTR>(new WindowTarget(std::move(Method))));
  }
  return wnd;
}

void SetWndExceptionHandler(TWndExceptionHandler Handler) {
  std::lock_guard lock(exceptionHandlerLock);
  exceptionHandler = std::move(Handler);
}

void DeallocateHWnd(os::HWND Wnd) {
  struct Deallocating {
    os::HWND previous;
    explicit Deallocating(os::HWND wnd) : previous(windowBeingDeallocated) {
      windowBeingDeallocated = wnd;
    }
    ~Deallocating() { windowBeingDeallocated = previous; }
    Deallocating(const Deallocating&) = delete;
    Deallocating& operator=(const Deallocating&) = delete;
  } deallocating(Wnd);
  // A window that is already gone needs nothing more, and the framework's
  // callers have no use for the result.
  (void)os::DestroyWindow(Wnd);
}

}  // namespace kep
