#include "tty_wait_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace kep::os::detail {

namespace {

extern "C" void IgnoreWakeSignal(int) {}

// The wake signal, or 0 when the application uses it for something else.
int WakeSignal() {
  static const int wakeSignal = [] {
    const int signal = SIGRTMAX - 1;
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return 0;
    struct sigaction wake {};
    wake.sa_handler = IgnoreWakeSignal;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: the interrupted call fails with EINTR
    return sigaction(signal, &wake, nullptr) == 0 ? signal : 0;
  }();
  return wakeSignal;
}

void Raise(int eventFd) {
  // Cannot fail short of a counter at its maximum, which one wake per return
  // never reaches before the poller drains it.
  (void)eventfd_write(eventFd, 1);
}

// Blocks every signal for the threads started in its lifetime, so that none
// of the application's signals lands on them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    // Fails only for an invalid `how`: SIG_SETMASK is valid.
    (void)pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::unique_ptr<InterruptibleWaitThread> InterruptibleWaitThread::Start(std::function<int()> call,
                                                                        int notifyFd) {
  const int signal = WakeSignal();
  if (signal == 0) return nullptr;
  std::unique_ptr<InterruptibleWaitThread> waiter(
      new InterruptibleWaitThread(std::move(call), notifyFd, signal));
  try {
    AllSignalsBlocked blocked;
    waiter->thread_ = std::thread([raw = waiter.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return waiter;
}

InterruptibleWaitThread::InterruptibleWaitThread(std::function<int()> call, int notifyFd, int signal)
    : call_(std::move(call)), notifyFd_(notifyFd), signal_(signal) {}

InterruptibleWaitThread::~InterruptibleWaitThread() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  {
    std::unique_lock lock(lock_);
    while (!hasExited_) {
      // The thread is not joined yet, so it exists and the signal is valid.
      (void)pthread_kill(thread_.native_handle(), signal_);
      exited_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  thread_.join();
}

void InterruptibleWaitThread::Run() {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, signal_);
  (void)pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);  // valid `how`: cannot fail
  while (!stop_.load(std::memory_order_acquire)) {
    const int result = call_();
    if (result == EINTR) continue;
    if (result != 0) error_.store(result, std::memory_order_release);
    Raise(notifyFd_);
    if (result != 0) break;
  }
  std::lock_guard lock(lock_);
  hasExited_ = true;
  exited_.notify_all();
}

}  // namespace kep::os::detail
