#include "pump.h"

#include <algorithm>

#include "kep/os.h"

namespace kep::test {

namespace {

// Returns whether a quit is pending: it stays queued for the code under
// test that asked for it.
bool DispatchWaiting() {
  os::MSG msg;
  while (os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_REMOVE)) {
    if (msg.message == os::WM_QUIT) {
      os::PostQuitMessage(static_cast<int>(msg.wParam));
      return true;
    }
    os::TranslateMessage(&msg);
    os::DispatchMessageW(&msg);
  }
  return false;
}

}  // namespace

bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    const bool quitPending = DispatchWaiting();
    if (Condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Whatever ends the wait (input, the slice, a failure), the loop looks again.
    (void)os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE,
                                  static_cast<os::DWORD>(std::min<int64_t>(left.count(), 5)),
                                  // A pending quit counts as posted input: waiting for
                                  // that would return at once, again and again.
                                  quitPending ? os::QS_SENDMESSAGE | os::QS_TIMER
                                              : os::QS_ALLINPUT);
  }
}

void PumpFor(std::chrono::milliseconds Duration) {
  PumpUntil([] { return false; }, Duration);
}

}  // namespace kep::test
