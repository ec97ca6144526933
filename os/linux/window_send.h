// Messages sent to a window of another thread.
//
// The record lives on the sender's stack while the sender waits, so a send
// allocates nothing. The window's thread links it into its queue, runs the
// window procedure on its own thread and completes the record; the sender
// meanwhile handles what is sent to its own thread, so that two threads that
// send to each other do not deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kep/os.h"

namespace kep::os::detail {

class ThreadQueue;

struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Woken on completion; shared, because the receiver still wakes it when
  // the record itself may already be gone.
  std::shared_ptr<ThreadQueue> sender;
  LRESULT result = 0;
  // Release on completion, acquire in the sender: a sender that sees it set
  // also sees result.
  std::atomic<bool> done{false};
  // The receiving queue's link and its place in the order of arrival, under
  // that queue's lock.
  SentMessage* next = nullptr;
  uint64_t arrival = 0;
};

// Stores the result and wakes the sender; the record may be gone right after.
void CompleteSent(SentMessage& record, LRESULT result);
// Completes every record of a list linked through next with 0.
void AbandonSent(SentMessage* list);
// Owner thread: runs the window procedure for every message sent to the
// thread's windows that is waiting when the call begins; true when there was
// one. Messages that come meanwhile wait for the next call (they raise the
// queue's signal), so that senders that keep sending cannot keep the thread
// from its posted messages and its own work.
bool HandleSentMessages(ThreadQueue& queue);

}  // namespace kep::os::detail
