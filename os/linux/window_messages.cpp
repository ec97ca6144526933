// Posting, retrieving and dispatching messages.
#include "kernel.h"
#include "window_filter.h"
#include "window_queue.h"
#include "window_send.h"
#include "window_table.h"

namespace kep::os::detail {

namespace {

// A PeekMessageW or GetMessageW window filter: none, the thread's own
// messages, or a live window.
bool IsFilterWindow(HWND hwnd) {
  return hwnd == nullptr || hwnd == kThreadMessagesOnly || WindowExists(hwnd);
}

// Sent messages are handled first, whatever the filter asks for.
bool HandleSentThenRetrieve(ThreadQueue& queue, const MessageFilter& filter, bool remove,
                            MSG* message) {
  HandleSentMessages(queue);
  return queue.Retrieve(filter, remove, message);
}

MSG PostedMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return MSG{hwnd, message, wParam, lParam, MessageTime(), {0, 0}};
}

}  // namespace

}  // namespace kep::os::detail

namespace kep::os {

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) {
    detail::ThreadQueue* queue = detail::ThreadQueue::Current();
    if (queue == nullptr) return FALSE;
    return queue->Post(detail::PostedMessage(nullptr, Msg, wParam, lParam));
  }
  const auto window = detail::LookupWindow(hWnd);
  if (!window) return FALSE;
  return window->owner->Post(detail::PostedMessage(hWnd, Msg, wParam, lParam));
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const auto queue = detail::ThreadQueue::OfThread(idThread);
  if (!queue) return FALSE;
  return queue->Post(detail::PostedMessage(nullptr, Msg, wParam, lParam));
}

void PostQuitMessage(int nExitCode) {
  if (detail::ThreadQueue* queue = detail::ThreadQueue::Current()) queue->PostQuit(nExitCode);
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return detail::Fail(ERROR_INVALID_PARAMETER);
  // PM_NOYIELD and the PM_QS_* input kinds are not offered.
  if ((wRemoveMsg & ~PM_REMOVE) != 0) return detail::Fail(ERROR_NOT_SUPPORTED);
  detail::ThreadQueue* queue = detail::ThreadQueue::Current();
  if (queue == nullptr) return FALSE;
  if (!detail::IsFilterWindow(hWnd)) return detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
  const detail::MessageFilter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  return detail::HandleSentThenRetrieve(*queue, filter, wRemoveMsg == PM_REMOVE, lpMsg) ? TRUE
                                                                                         : FALSE;
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  constexpr BOOL kFailed = -1;
  if (lpMsg == nullptr) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  detail::ThreadQueue* queue = detail::ThreadQueue::Current();
  if (queue == nullptr) return kFailed;
  const detail::MessageFilter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  for (;;) {
    // Checked on every pass: a window procedure run meanwhile may have
    // destroyed the filter's window, which would leave nothing to wait for.
    if (!detail::IsFilterWindow(hWnd)) {
      detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
      return kFailed;
    }
    queue->Wake().Lower();
    // A thread that has just replied to a sent message is likely to get the
    // sender's next one soon.
    const bool replied = detail::HandleSentMessages(*queue);
    if (queue->Retrieve(filter, true, lpMsg)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    using Outlook = detail::WakeSignal::Outlook;
    queue->Wake().WaitUntil(queue->NextTimerDue(filter), replied ? Outlook::kExchange : Outlook::kQuiet);
  }
}

BOOL TranslateMessage(const MSG*) {
  // There is no keyboard input to turn into characters.
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A thread message has no window procedure to go to.
  if (lpMsg->hwnd == nullptr) return 0;
  const auto window = detail::LookupWindow(lpMsg->hwnd);
  if (!window) return 0;
  if (!window->OwnedByCallingThread()) {
    detail::Fail(ERROR_ACCESS_DENIED);
    return 0;
  }
  return window->Call(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

}  // namespace kep::os
