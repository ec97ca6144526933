#include "pump.h"

#include <algorithm>

#include "kep/os.h"

namespace kep::test {

namespace {

void DispatchWaiting() {
  os::MSG msg;
  while (os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_REMOVE)) {
    if (msg.message == os::WM_QUIT) {
      // Leave the quit for the code under test that asked for it.
      os::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    os::TranslateMessage(&msg);
    os::DispatchMessageW(&msg);
  }
}

}  // namespace

bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    DispatchWaiting();
    if (Condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE,
                                  static_cast<os::DWORD>(std::min<int64_t>(left.count(), 5)),
                                  os::QS_ALLINPUT);
  }
}

void PumpFor(std::chrono::milliseconds Duration) {
  PumpUntil([] { return false; }, Duration);
}

}  // namespace kep::test
