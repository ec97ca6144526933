// A thread that blocks in one call at a time, for the one thing a tty cannot
// tell through poll: changes of its modem lines (TIOCMIWAIT). Each return of
// the call raises an eventfd, so that whoever polls the device hears of it;
// while nothing happens the thread sleeps in the call and costs nothing.
//
// Only a signal ends such a call early. Stopping sends the thread a signal
// whose handler does nothing, installed without SA_RESTART so that the call
// fails with EINTR, and sends it again until the thread has noticed (the
// first one may come just before the thread enters the call). The signal is
// SIGRTMAX - 1; when the application has a handler of its own for it, no
// thread can be started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kep::os::detail {

class InterruptibleWaitThread {
 public:
  // `call` blocks until something happened and returns 0, or returns an
  // errno; EINTR repeats it, any other error ends the thread. Every return
  // raises notifyFd (an eventfd), the error too. Null when the signal is
  // taken or no thread can be made.
  static std::unique_ptr<InterruptibleWaitThread> Start(std::function<int()> call, int notifyFd);
  // Ends the call and joins the thread.
  ~InterruptibleWaitThread();
  InterruptibleWaitThread(const InterruptibleWaitThread&) = delete;
  InterruptibleWaitThread& operator=(const InterruptibleWaitThread&) = delete;

  // The error that ended the thread, 0 while it runs or when it was stopped.
  int Error() const { return error_.load(std::memory_order_acquire); }

 private:
  InterruptibleWaitThread(std::function<int()> call, int notifyFd, int signal);
  void Run();

  const std::function<int()> call_;
  const int notifyFd_;
  const int signal_;
  std::atomic<bool> stop_{false};
  std::atomic<int> error_{0};
  std::mutex lock_;
  std::condition_variable exited_;
  bool hasExited_ = false;  // under lock_
  std::thread thread_;
};

}  // namespace kep::os::detail
