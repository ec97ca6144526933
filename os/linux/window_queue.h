// The message queue of one thread: the messages posted to the thread and to
// its windows, the messages other threads have sent and wait for, the quit
// request and the window timers.
//
// A thread gets its queue on its first use of the window services; it is
// closed when the thread ends: its windows go away and the sends still
// waiting for it return 0. Every member may be called from any thread unless
// it says "owner thread"; all state sits under one mutex, and every change
// that the owner may be waiting for raises the wake signal after the mutex is
// released (release/acquire through the mutex, the signal only wakes).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "kep/os.h"
#include "window_filter.h"
#include "window_timers.h"
#include "window_wake.h"

namespace kep::os::detail {

struct SentMessage;

class ThreadQueue : public std::enable_shared_from_this<ThreadQueue> {
 public:
  using Clock = TimerList::Clock;

  // The calling thread's queue, made on first use; null with the last error
  // set when it cannot be made.
  static ThreadQueue* Current();
  // The queue of a thread that has one and has not ended; null with
  // ERROR_INVALID_THREAD_ID otherwise.
  static std::shared_ptr<ThreadQueue> OfThread(DWORD threadId);

  ThreadQueue(DWORD threadId, WakeSignal wake);
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue();

  DWORD ThreadId() const { return threadId_; }
  WakeSignal& Wake() { return wake_; }

  // Queues a posted message (hwnd null: a thread message). FALSE with the
  // last error set when the window is no longer one of this thread's, the
  // thread has ended or the queue is full.
  BOOL Post(const MSG& message);
  // Queues a message sent from another thread; false when its window is no
  // longer one of this thread's or the thread has ended.
  bool Deliver(SentMessage& record);
  // Takes back a sent message that has not been taken for handling yet;
  // false when it has (it is then being handled or done).
  bool Withdraw(SentMessage& record);

  // How many messages have been sent to this queue so far.
  uint64_t SentSoFar();
  // Owner thread: the sent message to handle next, or null; only one of the
  // first `upTo` sent (see SentSoFar).
  SentMessage* TakeSent(uint64_t upTo);
  // Owner thread: the next posted message, quit request or due timer that the
  // filter asks for, in that order; remove takes it out of the queue.
  bool Retrieve(const MessageFilter& filter, bool remove, MSG* message);
  // Owner thread: the QS_* kinds of input that are waiting.
  DWORD WaitingInput();
  // Owner thread: when the next timer that the filter asks for is due.
  std::optional<Clock::time_point> NextTimerDue(const MessageFilter& filter);

  // Owner thread.
  void PostQuit(int exitCode);
  void AddWindow(HWND hwnd);
  // Owner thread: the window stops being one of this thread's; its posted
  // messages and timers are dropped and the sends waiting for it return 0.
  void RetireWindow(HWND hwnd);
  // Owner thread; false when hwnd is not a window of this thread.
  bool SetTimer(HWND hwnd, UINT_PTR id, Clock::duration interval);
  bool KillTimer(HWND hwnd, UINT_PTR id);

  // Owner thread, when it ends.
  void Close();

 private:
  // Unlinks the sent messages that match and returns them as a list linked
  // through next; lock_ is held.
  template <class Predicate>
  SentMessage* UnlinkSentIf(Predicate matches);

  const DWORD threadId_;
  WakeSignal wake_;
  std::mutex lock_;
  bool closed_ = false;
  std::unordered_set<HWND> windows_;
  std::deque<MSG> posted_;
  // Sent messages in arrival order, linked through the records themselves,
  // which live on their senders' stacks.
  SentMessage* sentHead_ = nullptr;
  SentMessage* sentTail_ = nullptr;
  uint64_t sentSoFar_ = 0;
  bool quitPending_ = false;
  int quitCode_ = 0;
  TimerList timers_;
};

// Milliseconds of the monotonic clock, as messages carry it (MSG::time).
DWORD MessageTime();

}  // namespace kep::os::detail
