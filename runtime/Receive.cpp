// The owner thread's side of receiving: Receive, the mode setters and the
// receive-timeout timer.
#include <algorithm>
#include <cstring>
#include <functional>

#include "KepComPortPrivate.h"

namespace kep {

bool TKepComPort::BufferedMode() const { return LineMode() || RxThresholdUse() || RxTimeout() > 0; }

uint32_t TKepComPort::GetRxCount() const {
  if (!F->FOpen || !F->FCommThread) return 0;
  return F->FCommThread->FRxCount.load();
}

uint32_t TKepComPort::Receive(void* Buffer, int32_t Len) {
  CheckOwnerThread(u"Receive");
  if (Len <= 0 || !Buffer || !F->FOpen || !F->FCommThread) return 0;
  TKepCommThread& thread = *F->FCommThread;
  auto* target = static_cast<uint8_t*>(Buffer);
  // Held also while raw mode reads the device: the communication thread
  // samples the device's queue and sets RxCount from it under this lock.
  std::lock_guard lock(thread.F->FRxLock);
  uint32_t wanted = std::min(static_cast<uint32_t>(Len), thread.FRxCount.load());
  uint32_t delivered = 0;

  if (BufferedMode() || F->FDrainBuffer.load()) {
    TKepCommBuffer& buffer = *thread.FRcvBuffer;
    const auto unread = static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr);
    delivered = std::min(wanted, unread);
    if (delivered != 0) std::memcpy(target, buffer.FData + buffer.FReadPtr, delivered);
    buffer.FReadPtr += static_cast<int32_t>(delivered);
    if (buffer.FLineEndPtr < buffer.FReadPtr) buffer.FLineEndPtr = buffer.FReadPtr;
    if (buffer.FReadPtr >= buffer.FWritePtr) {
      buffer.FReadPtr = 0;
      buffer.FWritePtr = 0;
      buffer.FLineEndPtr = 0;
      thread.F->FRcvGeneration.fetch_add(1, std::memory_order_relaxed);
      F->FDrainBuffer = false;
    }
    thread.FRxCount -= delivered;
    thread.ResumeWhenRoom();
    if (BufferedMode() || delivered == wanted) return delivered;
    // The buffer is drained: the rest of a raw announcement is in the device.
    target += delivered;
    wanted -= delivered;
  }

  os::OVERLAPPED overlapped{};
  os::DWORD read = 0;
  if (!os::ReadFile(thread.ComHandle, target, wanted, &read, &overlapped)) {
    // Fewer bytes queued than announced (after a purge): end the read before
    // the caller's buffer and the record go out of use.
    if (os::GetLastError() == os::ERROR_IO_PENDING) {
      // Ignored: a read that ended before the cancel is waited for alike, and
      // read says what it took either way.
      (void)os::CancelIoEx(thread.ComHandle, &overlapped);
      (void)os::GetOverlappedResult(thread.ComHandle, &overlapped, &read, os::TRUE);
    } else {
      read = 0;
    }
  }
  thread.FRxCount -= std::min(thread.FRxCount.load(), static_cast<uint32_t>(read));
  return delivered + read;
}

std::u16string TKepComPort::ReceiveStr() {
  CheckOwnerThread(u"ReceiveStr");
  const uint32_t count = GetRxCount();
  if (count == 0) return {};
  std::string bytes(count, '\0');
  bytes.resize(Receive(bytes.data(), static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX))));
  std::u16string text(bytes.size(), u'\0');
  std::transform(bytes.begin(), bytes.end(), text.begin(),
                 [](char byte) { return static_cast<char16_t>(static_cast<uint8_t>(byte)); });
  return text;
}

void TKepComPort::PurgeRx() {
  CheckOwnerThread(u"PurgeRx");
  if (!F->FOpen || !F->FCommThread) return;
  TKepCommThread& thread = *F->FCommThread;
  // Under the lock the communication thread counts raw arrivals with: raw
  // mode's RxCount stops counting what the purge took from the device.
  std::lock_guard lock(thread.F->FRxLock);
  // Ignored: PurgeRx reports nothing; what a failed purge leaves is announced.
  (void)os::PurgeComm(thread.ComHandle, os::PURGE_RXABORT | os::PURGE_RXCLEAR);
  if (BufferedMode()) return;
  const TKepCommBuffer& buffer = *thread.FRcvBuffer;
  thread.FRxCount = F->FDrainBuffer.load() ? static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr) : 0;
}

// After a change of receive mode on an open port, the buffer's positions and
// RxCount are brought in line with the new mode so that no byte is lost or
// handed out twice: the line scan and the portions restart at the read
// position, timeout mode announces every unread byte, and raw mode hands out
// what the buffer still holds before it reads from the device. The caller
// holds FRxLock.
void TKepComPort::AlignReceiveState() {
  TKepCommThread& thread = *F->FCommThread;
  TKepCommBuffer& buffer = *thread.FRcvBuffer;
  const auto unread = static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr);
  thread.F->FRcvGeneration.fetch_add(1, std::memory_order_relaxed);
  if (LineMode()) {
    // The other modes leave the scan position behind or stale, and their
    // count is not a line's: scan afresh from the first unread byte and
    // count the first complete line, if there is one.
    buffer.FLineEndPtr = buffer.FReadPtr;
    const auto lineEnd = LineEndSnapshot();
    bool complete = true;
    if (lineEnd->empty())
      buffer.FLineEndPtr = buffer.FWritePtr;
    else
      complete = thread.ScanForLineEnd(buffer, *lineEnd);
    thread.FRxCount = complete ? static_cast<uint32_t>(buffer.FLineEndPtr - buffer.FReadPtr) : 0;
  } else if (RxTimeout() > 0) {
    thread.FRxCount = unread;
  } else if (RxThresholdUse()) {
    // The other modes' count is no rest of a portion: count the first
    // complete portion, if there is one.
    thread.FRxCount = 0;
    thread.CountPortion(buffer, RxThresholdAmount());
  } else if (unread != 0) {
    F->FDrainBuffer = true;
    thread.FRxCount = std::max(thread.FRxCount.load(), unread);
  }
}

// Stores a new mode and, on an open port, aligns the receive state with it in
// the same hold of FRxLock, which the communication thread holds while it
// looks at the mode and acts on it (TKepCommThread::InternalReceive).
//
// Leaving raw mode, the bytes that raw mode announced and that are still in
// the device move into the buffer: their device event is spent, and the
// buffered modes look only there.
void TKepComPort::SwitchReceiveMode(const std::function<void()>& Store) {
  if (!F->FOpen || !F->FCommThread) return Store();
  TKepCommThread& thread = *F->FCommThread;
  std::lock_guard lock(thread.F->FRxLock);
  const bool wasRaw = !BufferedMode();
  Store();
  if (wasRaw && BufferedMode()) {
    const TKepCommBuffer& buffer = *thread.FRcvBuffer;
    const uint32_t inBuffer =
        F->FDrainBuffer.load() ? static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr) : 0;
    const uint32_t announced = thread.FRxCount.load();
    uint32_t read = 0;
    // A buffer that cannot grow has reported it; the bytes then stay in the device.
    if (announced > inBuffer) (void)thread.ReadIntoBuffer(announced - inBuffer, read);
  }
  AlignReceiveState();
  thread.ResumeWhenRoom();
}

void TKepComPort::SetLineMode(bool Value) {
  CheckOwnerThread(u"SetLineMode");
  if (Value == LineMode()) return;
  SwitchReceiveMode([&] {
    F->FLineMode = Value;
    if (Value) {
      F->FRxThresholdUse = false;
      F->FRxTimeout = 0;
    }
  });
  // Ignored: a post fails only on a full queue; the next arrival announces them.
  if (!Value && F->FOpen && GetRxCount() != 0) (void)os::PostMessageW(F->FHandle, WM_DATAAVAILABLE, 0, 0);
}

void TKepComPort::SetRxThresholdUse(bool Value) {
  CheckOwnerThread(u"SetRxThresholdUse");
  if (Value == RxThresholdUse()) return;
  SwitchReceiveMode([&] {
    F->FRxThresholdUse = Value;
    if (Value) {
      F->FLineMode = false;
      F->FRxTimeout = 0;
    }
  });
  // Ignored: a post fails only on a full queue; the next arrival announces them.
  if (!Value && F->FOpen && GetRxCount() != 0) (void)os::PostMessageW(F->FHandle, WM_DATAAVAILABLE, 0, 0);
}

void TKepComPort::SetRxThresholdAmount(int32_t Value) {
  CheckOwnerThread(u"SetRxThresholdAmount");
  F->FRxThresholdAmount = Value;
}

void TKepComPort::SetRxTimeout(int32_t Value) {
  CheckOwnerThread(u"SetRxTimeout");
  if (Value < 0) throw EKepComPort(u"Value can not be negatieve");
  if (Value == RxTimeout()) return;
  SwitchReceiveMode([&] {
    F->FRxTimeout = Value;
    if (Value != 0) {
      F->FLineMode = false;
      F->FRxThresholdUse = false;
    }
  });
  if (Value == 0) {
    F->FTimeoutTimer.reset();
    return;
  }
  if (!F->FTimeoutTimer) {
    F->FTimeoutTimer = std::make_unique<TKepTimer>();
    F->FTimeoutTimer->SetHandle(F->FHandle);
  }
  // Armed as a last run: it announces what is unread unless a read comes first.
  F->FTimeoutEarly = false;
  F->FTimeoutFinal = true;
  F->FTimeoutArmedFor = F->FLastReadNs.load();
  F->FTimeoutTimer->SetEnabled(false);
  F->FTimeoutTimer->SetInterval(static_cast<uint32_t>(Value));
  F->FTimeoutTimer->SetEnabled(F->FOpen && GetRxCount() != 0);
}

void TKepComPort::WMResetTimeoutTimer() {
  // Cleared before the restart: a read after this point posts a new one.
  F->FTimeoutResetPosted = false;
  ArmTimeoutTimer(false);
}

void TKepComPort::WMTimer(TMessage&) { ArmTimeoutTimer(true); }

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// Windows' shortest window timer: shorter intervals are raised to it.
constexpr int64_t kShortestTimerNs = 10 * kNsPerMs;
// How late an announcement may come, at most, for a run ahead of the quiet
// time to be worth it: only when the stream stops within this much before
// such a run ends does the last run fall short of the shortest timer.
constexpr int64_t kAheadSlackNs = 1 * kNsPerMs;

}  // namespace

// Arms the timeout timer for the rest of the quiet time since the last read,
// or announces once it is over. While that rest is long, the timer is armed
// to expire a shortest interval ahead of it, so that reads meanwhile need not
// wake this thread for a restart each: that expiry looks at the time of the
// last read and arms again. Only the last run, which ends the quiet time,
// hears of every read, through the restarts the reads post.
void TKepComPort::ArmTimeoutTimer(bool Expired) {
  if (!F->FTimeoutTimer) return;
  // Cleared before the look at the last read: a read after the look finds
  // it cleared and posts a restart.
  F->FTimeoutEarly = false;
  const int64_t lastRead = F->FLastReadNs.load();
  const bool quiet = Expired && F->FTimeoutFinal && lastRead == F->FTimeoutArmedFor;
  const int64_t rest = lastRead + int64_t{RxTimeout()} * kNsPerMs - SteadyNowNs();
  F->FTimeoutTimer->SetEnabled(false);
  if (!F->FOpen) return;
  if (quiet || rest <= 0) {
    F->FTimeoutFinal = false;
    // Ignored: a post fails only on a full queue; the next arrival announces them.
    if (GetRxCount() != 0) (void)os::PostMessageW(F->FHandle, WM_DATAAVAILABLE, 0, 0);
    return;
  }
  F->FTimeoutArmedFor = lastRead;
  F->FTimeoutFinal = rest < 2 * kShortestTimerNs - kAheadSlackNs;
  const int64_t intervalMs = F->FTimeoutFinal
                                 ? (rest + kNsPerMs - 1) / kNsPerMs
                                 : std::max(rest - kShortestTimerNs, kShortestTimerNs) / kNsPerMs;
  F->FTimeoutTimer->SetInterval(static_cast<uint32_t>(intervalMs));
  F->FTimeoutTimer->SetEnabled(true);
  if (!F->FTimeoutFinal) F->FTimeoutEarly = true;
}

}  // namespace kep
