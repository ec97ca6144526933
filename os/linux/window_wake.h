// The wake-up line of a thread's message queue.
//
// Whoever changes a queue raises its signal after the change; the owner thread
// lowers it before it looks at the queue and blocks on it only after the look.
// A change made after the look therefore finds the signal raised, and one made
// before it is seen by the look: no wake-up is lost and nothing polls.
//
// The signal is a futex word that also says where the owner is. An owner that
// blocks on the queue alone (WaitUntil) sleeps on the word, and a Raise that
// finds it asleep wakes it with one system call. An owner that also waits for
// kernel objects polls Fd() between BeginFdPoll and EndFdPoll, and a Raise
// that finds it there raises the descriptor. A Raise that finds the owner
// awake only stores the word: the owner sees it at its next look.
//
// A wait looks at the word for a short, bounded while before it sleeps when
// its recent waits were answered that soon (WaitWatch): a sender waiting for
// its reply, an owner that has just handled a sent message, a thread in a
// stream of messages. The waits for a reply or the next message of an
// exchange and the other waits keep separate records. An idle thread sleeps
// at once and costs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "kep/os.h"
#include "kep/unique_fd.h"
#include "wait_watch.h"

namespace kep::os::detail {

class CaredSource;

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing, with the last error set, when the system has no eventfd to spare.
  static std::optional<WakeSignal> Create();

  // Only before the signal is shared with other threads.
  WakeSignal(WakeSignal&& other) noexcept;
  WakeSignal& operator=(WakeSignal&&) = delete;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // Any thread, after it changed the queue.
  void Raise();
  // The owner thread, before it looks at the queue.
  void Lower();
  // What the owner expects while it waits.
  enum class Outlook {
    kQuiet,     // nothing in particular
    kExchange,  // a reply, or the next message of a running exchange
  };
  // The owner thread: blocks until the signal is raised or the deadline
  // (none: no limit) has passed, with the clock's precision rather than
  // whole milliseconds. While it sleeps it polls `inCare` and lets them run
  // (see kept_sources.h).
  void WaitUntil(std::optional<Clock::time_point> deadline, Outlook outlook,
                 std::span<const std::shared_ptr<CaredSource>> inCare = {});
  // The owner thread, around a poll of Fd() together with kernel objects:
  // the descriptor is readable while the signal is raised in between.
  void BeginFdPoll();
  void EndFdPoll();
  int Fd() const { return fd_.Get(); }

 private:
  enum State : uint32_t { kLowered, kRaised, kOwnerAsleep, kOwnerPolling };

  void RaiseFd();
  // The sleep of WaitUntil: on the word, or in poll beside the sources.
  void Sleep(std::optional<Clock::time_point> deadline);
  void PollBeside(std::optional<Clock::time_point> deadline, std::span<const std::shared_ptr<CaredSource>> sources);

  explicit WakeSignal(int eventFd) : fd_(eventFd) {}

  UniqueFd fd_;
  // Sequentially consistent exchanges: a Raise sees the owner asleep, or
  // the owner sees the signal raised before it sleeps.
  std::atomic<uint32_t> state_{kLowered};
  std::mutex fdLock_;
  bool fdRaised_ = false;  // the eventfd counter is not 0; under fdLock_
  // Owner thread: one record per Outlook.
  WaitWatch watches_[2];
};

}  // namespace kep::os::detail
