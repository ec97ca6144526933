#include "window_send.h"

#include <exception>

#include "kept_sources.h"
#include "kernel.h"
#include "window_queue.h"
#include "window_table.h"

namespace kep::os::detail {

namespace {

// Completes a record taken from the queue even when its window procedure
// throws, so that the sender is never left waiting.
class CompletionGuard {
 public:
  explicit CompletionGuard(SentMessage& record) : record_(record) {}
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  ~CompletionGuard() { CompleteSent(record_, result_); }
  void SetResult(LRESULT result) { result_ = result; }

 private:
  SentMessage& record_;
  LRESULT result_ = 0;
};

}  // namespace

void CompleteSent(SentMessage& record, LRESULT result) {
  // Taken first: once done is set the sender may return and its record go.
  const std::shared_ptr<ThreadQueue> sender = record.sender;
  record.result = result;
  record.done.store(true, std::memory_order_release);
  sender->Wake().Raise();
}

void AbandonSent(SentMessage* list) {
  while (list != nullptr) {
    SentMessage* next = list->next;
    CompleteSent(*list, 0);
    list = next;
  }
}

bool HandleSentMessages(ThreadQueue& queue) {
  bool handled = false;
  const uint64_t upTo = queue.SentSoFar();
  while (SentMessage* record = queue.TakeSent(upTo)) {
    handled = true;
    CompletionGuard completion(*record);
    // A record is unlinked when its window is retired, so the window is
    // there; looked up anyway, as the table is what says so.
    if (const auto window = LookupWindow(record->hwnd)) {
      completion.SetResult(
          window->Call(record->hwnd, record->message, record->wParam, record->lParam));
    }
  }
  return handled;
}

}  // namespace kep::os::detail

namespace kep::os {

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const auto window = detail::LookupWindow(hWnd);
  if (!window) return 0;
  if (window->OwnedByCallingThread()) return window->Call(hWnd, Msg, wParam, lParam);

  detail::ThreadQueue* self = detail::ThreadQueue::Current();
  if (self == nullptr) return 0;
  detail::SentMessage record{hWnd, Msg, wParam, lParam, self->shared_from_this()};
  if (!window->owner->Deliver(record)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A window procedure that throws while this thread waits must not end the
  // wait while the record is still in the other queue: the exception is held
  // until the record is withdrawn or done. Only one exception can leave, so
  // any later one is dropped.
  std::exception_ptr failure;
  // A communication thread hands an arrival over here: the device goes on
  // taking input meanwhile.
  const auto inCare = detail::SourcesInCare();
  for (;;) {
    self->Wake().Lower();
    try {
      detail::HandleSentMessages(*self);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure && window->owner->Withdraw(record)) std::rethrow_exception(failure);
    if (record.done.load(std::memory_order_acquire)) {
      if (failure) std::rethrow_exception(failure);
      return record.result;
    }
    self->Wake().WaitUntil(std::nullopt, detail::WakeSignal::Outlook::kExchange, inCare);
  }
}

}  // namespace kep::os
