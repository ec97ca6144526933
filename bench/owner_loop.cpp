#include "owner_loop.h"

#include "kep/os.h"

namespace kepbench {

Watchdog::Watchdog(std::chrono::milliseconds limit) {
  const kep::os::DWORD owner = kep::os::GetCurrentThreadId();
  thread_ = std::thread([this, owner, limit] {
    std::unique_lock guard(lock_);
    if (cancelled_.wait_for(guard, limit, [this] { return cancel_; })) return;
    fired_ = true;
    kep::os::PostThreadMessageW(owner, kep::os::WM_QUIT, 0, 0);
  });
}

bool Watchdog::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard guard(lock_);
      cancel_ = true;
    }
    cancelled_.notify_one();
    thread_.join();
  }
  return fired_;
}

bool RunMessageLoop(kep::TKepComPort& port, std::chrono::milliseconds limit) {
  Watchdog watchdog(limit);
  port.MessageLoop();
  const bool fired = watchdog.Stop();
  // A watchdog that fired just after the handlers' own WM_QUIT left its own
  // in the queue: take it out, so that it cannot end the next loop.
  if (fired) port.ProcessMessages();
  return !fired;
}

}  // namespace kepbench
