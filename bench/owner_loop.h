// Running the owner thread's message loop for a measurement: the component's
// handlers end it with PostQuitMessage when their work is done; a watchdog
// ends it when a time limit passes first, so a stuck measurement fails
// instead of hanging the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "uKepComport.h"

namespace kepbench {

// Posts WM_QUIT to the thread that made it once `limit` has passed, unless
// destroyed first. Its thread sleeps on a condition variable meanwhile.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit);
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Cancels the watchdog and waits for its thread; true when it had fired.
  bool Stop();

 private:
  std::mutex lock_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Runs Port's MessageLoop until a handler posts WM_QUIT (true) or `limit`
// passes (false).
bool RunMessageLoop(kep::TKepComPort& port, std::chrono::milliseconds limit);

}  // namespace kepbench
