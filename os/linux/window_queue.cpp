#include "window_queue.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "kernel.h"
#include "window_send.h"
#include "window_table.h"

namespace kep::os::detail {

namespace {

// Windows' limit on the messages waiting in one queue, so that a thread that
// stops retrieving does not make its posters grow it without bound.
constexpr size_t kPostedLimit = 10000;

// The live queues by thread id. Never destroyed, since threads may still end
// while the process exits.
struct QueueRegistry {
  std::mutex lock;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
};

QueueRegistry& Registry() {
  static auto* registry = new QueueRegistry;
  return *registry;
}

// Closes the thread's queue when the thread ends.
struct QueueOwner {
  std::shared_ptr<ThreadQueue> queue;
  QueueOwner() = default;
  QueueOwner(const QueueOwner&) = delete;
  QueueOwner& operator=(const QueueOwner&) = delete;
  ~QueueOwner() {
    if (queue) queue->Close();
  }
};

thread_local QueueOwner currentQueue;

}  // namespace

ThreadQueue* ThreadQueue::Current() {
  if (!currentQueue.queue) {
    auto wake = WakeSignal::Create();
    if (!wake) return nullptr;
    auto queue = std::make_shared<ThreadQueue>(GetCurrentThreadId(), std::move(*wake));
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.queues[queue->ThreadId()] = queue;
    currentQueue.queue = std::move(queue);
  }
  return currentQueue.queue.get();
}

std::shared_ptr<ThreadQueue> ThreadQueue::OfThread(DWORD threadId) {
  auto& registry = Registry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.queues.find(threadId);
  if (found == registry.queues.end()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  return found->second;
}

template <class Predicate>
SentMessage* ThreadQueue::UnlinkSentIf(Predicate matches) {
  SentMessage* unlinked = nullptr;
  SentMessage** unlinkedTail = &unlinked;
  SentMessage** link = &sentHead_;
  sentTail_ = nullptr;
  while (SentMessage* record = *link) {
    if (matches(*record)) {
      *link = record->next;
      record->next = nullptr;
      *unlinkedTail = record;
      unlinkedTail = &record->next;
    } else {
      sentTail_ = record;
      link = &record->next;
    }
  }
  return unlinked;
}

ThreadQueue::ThreadQueue(DWORD threadId, WakeSignal wake)
    : threadId_(threadId), wake_(std::move(wake)) {}

ThreadQueue::~ThreadQueue() = default;

BOOL ThreadQueue::Post(const MSG& message) {
  {
    std::lock_guard guard(lock_);
    if (message.hwnd != nullptr ? !windows_.contains(message.hwnd) : closed_) {
      return Fail(message.hwnd != nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
    }
    if (posted_.size() >= kPostedLimit) return Fail(ERROR_NOT_ENOUGH_QUOTA);
    posted_.push_back(message);
  }
  wake_.Raise();
  return TRUE;
}

bool ThreadQueue::Deliver(SentMessage& record) {
  {
    std::lock_guard guard(lock_);
    if (!windows_.contains(record.hwnd)) return false;
    record.next = nullptr;
    record.arrival = ++sentSoFar_;
    (sentTail_ != nullptr ? sentTail_->next : sentHead_) = &record;
    sentTail_ = &record;
  }
  wake_.Raise();
  return true;
}

bool ThreadQueue::Withdraw(SentMessage& record) {
  std::lock_guard guard(lock_);
  return UnlinkSentIf([&](const SentMessage& r) { return &r == &record; }) != nullptr;
}

uint64_t ThreadQueue::SentSoFar() {
  std::lock_guard guard(lock_);
  return sentSoFar_;
}

SentMessage* ThreadQueue::TakeSent(uint64_t upTo) {
  std::lock_guard guard(lock_);
  SentMessage* record = sentHead_;
  if (record != nullptr && record->arrival > upTo) return nullptr;
  if (record != nullptr) {
    sentHead_ = record->next;
    if (sentHead_ == nullptr) sentTail_ = nullptr;
    record->next = nullptr;
  }
  return record;
}

bool ThreadQueue::Retrieve(const MessageFilter& filter, bool remove, MSG* message) {
  std::lock_guard guard(lock_);
  const auto posted = std::find_if(posted_.begin(), posted_.end(), [&](const MSG& m) {
    return filter.Matches(m.hwnd, m.message);
  });
  if (posted != posted_.end()) {
    *message = *posted;
    if (remove) posted_.erase(posted);
    return true;
  }
  // The quit request ignores the filter, as in Windows.
  if (quitPending_) {
    *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, MessageTime(), {0, 0}};
    if (remove) quitPending_ = false;
    return true;
  }
  if (const auto expiry = timers_.TakeDue(filter, Clock::now(), remove)) {
    *message = MSG{expiry->window, WM_TIMER, expiry->id, 0, MessageTime(), {0, 0}};
    return true;
  }
  return false;
}

DWORD ThreadQueue::WaitingInput() {
  std::lock_guard guard(lock_);
  DWORD input = 0;
  if (sentHead_ != nullptr) input |= QS_SENDMESSAGE;
  if (!posted_.empty() || quitPending_) input |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (timers_.AnyDue(Clock::now())) input |= QS_TIMER;
  return input;
}

std::optional<ThreadQueue::Clock::time_point> ThreadQueue::NextTimerDue(
    const MessageFilter& filter) {
  std::lock_guard guard(lock_);
  return timers_.NextDue(filter);
}

void ThreadQueue::PostQuit(int exitCode) {
  {
    std::lock_guard guard(lock_);
    quitPending_ = true;
    quitCode_ = exitCode;
  }
  wake_.Raise();
}

void ThreadQueue::AddWindow(HWND hwnd) {
  std::lock_guard guard(lock_);
  windows_.insert(hwnd);
}

void ThreadQueue::RetireWindow(HWND hwnd) {
  SentMessage* abandoned = nullptr;
  {
    std::lock_guard guard(lock_);
    windows_.erase(hwnd);
    std::erase_if(posted_, [&](const MSG& m) { return m.hwnd == hwnd; });
    timers_.KillAll(hwnd);
    abandoned = UnlinkSentIf([&](const SentMessage& r) { return r.hwnd == hwnd; });
  }
  AbandonSent(abandoned);
}

bool ThreadQueue::SetTimer(HWND hwnd, UINT_PTR id, Clock::duration interval) {
  std::lock_guard guard(lock_);
  if (!windows_.contains(hwnd)) return false;
  // No wake-up: timers change on the owner thread, which is not waiting now
  // and takes the new due time into its next wait.
  timers_.Set(hwnd, id, interval, Clock::now());
  return true;
}

bool ThreadQueue::KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard guard(lock_);
  return timers_.Kill(hwnd, id);
}

void ThreadQueue::Close() {
  SentMessage* abandoned = nullptr;
  std::unordered_set<HWND> windows;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    windows.swap(windows_);
    posted_.clear();
    timers_ = TimerList();
    quitPending_ = false;
    abandoned = UnlinkSentIf([](const SentMessage&) { return true; });
  }
  AbandonSent(abandoned);
  // The thread's window procedures are not called any more: the thread's
  // other state may already be gone.
  for (HWND hwnd : windows) RemoveWindow(hwnd);
  auto& registry = Registry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.queues.find(threadId_);
  if (found != registry.queues.end() && found->second.get() == this) registry.queues.erase(found);
}

DWORD MessageTime() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Wraps after 49.7 days, as GetTickCount does.
  return static_cast<DWORD>(now.count());
}

}  // namespace kep::os::detail

namespace kep::os {

DWORD GetCurrentThreadId() {
  // The kernel's thread id: unique among live threads and never 0, and the
  // one that debuggers and /proc show.
  thread_local const DWORD id = static_cast<DWORD>(gettid());
  return id;
}

}  // namespace kep::os
