// Sending: chunks of at most TxBuffer bytes, paced by the end of each chunk's
// write, which the device's report that its output queue ran empty and the
// write's own end both tell (some drivers never make the report).
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "KepComPortPrivate.h"

namespace kep {

namespace {

constexpr char16_t kTooMuchToSend[] = u"Cannot send: more than 2147483647 bytes would wait to be sent";

}  // namespace

// Everything waiting to be sent, the writes in flight included, must fit the
// transmit buffer: a close or a failed write puts those writes back in front
// of it.
void TKepComPort::CheckRoomToSend(uint64_t Len) {
  const auto waiting = [&] { return F->FTxWrites->Unsent + F->FTxWrites->WaitingBytes + Len; };
  if (waiting() <= TKepCustomBuffer::MaxCapacity) return;
  ReleaseCompletedWrites();
  if (waiting() > TKepCustomBuffer::MaxCapacity) throw EKepComPort(kTooMuchToSend);
}

uint32_t TKepComPort::Send(const void* Buffer, int32_t Len) {
  CheckOwnerThread(u"Send");
  if (!F->FOpen) throw EKepComPort(u"Port not open");
  if (Len <= 0 || !Buffer) return 0;
  CheckRoomToSend(static_cast<uint64_t>(Len));
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  if (F->FPortOptions.Contains(DontUseInternalBuffer) || (!F->FSending && F->FTxWrites->WaitingBytes == 0)) {
    const int32_t chunk = std::min(Len, static_cast<int32_t>(F->FTxBuffer));
    InternalSend(bytes, chunk);
    F->FTxWrites->Append(bytes + chunk, static_cast<size_t>(Len - chunk), F->FTxBuffer);
  } else {
    F->FTxWrites->Append(bytes, static_cast<size_t>(Len), F->FTxBuffer);
  }
  return static_cast<uint32_t>(Len);
}

void TKepComPort::SendChar(char16_t Chr) {
  const auto byte = static_cast<uint8_t>(Chr & 0xFF);
  Send(&byte, 1);
}

void TKepComPort::SendStr(const std::u16string& Tx) {
  if (!F->FOpen) throw EKepComPort(u"Port not open");
  if (Tx.size() > TKepCustomBuffer::MaxCapacity) throw EKepComPort(kTooMuchToSend);
  std::string bytes(Tx.size(), '\0');
  std::transform(Tx.begin(), Tx.end(), bytes.begin(),
                 [](char16_t c) { return static_cast<char>(c & 0xFF); });
  Send(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Writes one chunk from the caller's memory: the write gets its own copy, so
// that the caller may reuse its memory while the device still works on it.
void TKepComPort::InternalSend(const uint8_t* Data, int32_t Count) {
  F->FTxWrites->StartCopy(Data, static_cast<uint32_t>(Count));
  WriteNewestChunk();
}

// Issues the write of the chunk last put behind the writes in flight.
void TKepComPort::WriteNewestChunk() {
  TxWrites& writes = *F->FTxWrites;
  TxWrite& issued = *writes.InFlight.back();
  issued.Overlapped = os::OVERLAPPED{};
  issued.Overlapped.hEvent = F->FCommThread ? F->FCommThread->WriteEvent : nullptr;
  issued.Discarded = false;
  writes.Unsent += issued.Length;
  F->FSending = true;
  F->FSendCount = static_cast<int32_t>(issued.Length);
  F->FChunkReported = false;
  os::DWORD written = 0;
  if (os::WriteFile(ComHandle(), issued.Data(), issued.Length, &written, &issued.Overlapped)) {
    AnswerChunkTakenAtOnce();
  } else if (os::GetLastError() == os::ERROR_IO_PENDING) {
    if (F->FCommThread) F->FCommThread->F->FTxEmptyAnswered.store(false, std::memory_order_release);
  } else {
    ReportWriteFailure(written);
  }
}

// A chunk that the device took whole at once into an output queue that is
// empty again (a pseudo-terminal's always is) has ended as the device's
// transmit-empty report will say: it is acted on at the owner's next
// dispatch, not two thread wake-ups later, and the communication thread
// neither posts that report nor the write's end. Events keep their order:
// the post goes behind what is queued, and the chunk advances once.
void TKepComPort::AnswerChunkTakenAtOnce() {
  // With RTS following the output, the device's own report waits for the
  // transmitter to be empty as well, and RTS to drop: it is kept.
  if (!F->FCommThread || F->FFlowCtrl->RxRtsControl() == rtsToggle) return;
  os::DWORD queued = 0;
  if (!SampleOutQueue(queued) || queued != 0) return;
  // Ignored: the post fails only on a full queue, and the thread's own
  // reports then still come.
  if (!os::PostMessageW(F->FHandle, WM_DATASENT, 0, 0)) return;
  F->FCommThread->F->FTxEmptyAnswered.store(true, std::memory_order_release);
  // The write's end: this write is answered, and every earlier one has
  // ended too, as the newest write ends last. Ignored: the thread's own
  // event, which a failed reset leaves to post a report that changes nothing.
  (void)os::ResetEvent(F->FCommThread->WriteEvent);
}

// The application hears of the failure once, and no later report of the
// device (a transmit-empty, another write's end) starts the next chunk.
void TKepComPort::StopAfterFailedWrite() {
  F->FSending = false;
  F->FChunkReported = true;
  // Ignored: a post fails only on a full queue; nothing else would tell.
  (void)os::PostMessageW(F->FHandle, WM_PORTERROR, os::CE_IOE, 0);
}

// No transmit-empty report follows a write that failed, so the transfer
// stops here: what the chunk did not get out (a device lost in the middle of
// the write may have taken a part) goes back in front of the waiting bytes,
// which leave when the port is opened again, and the application hears of it.
void TKepComPort::ReportWriteFailure(uint32_t Written) {
  TxWrites& writes = *F->FTxWrites;
  std::unique_ptr<TxWrite> failed = std::move(writes.InFlight.back());
  writes.InFlight.pop_back();
  writes.Unsent -= failed->Length;
  StopAfterFailedWrite();
  writes.PutBack(std::move(failed), Written);
}

namespace {

// The completion status of a write; the device writes it from another thread.
os::ULONG_PTR WriteStatus(const os::OVERLAPPED& Overlapped) {
  return std::atomic_ref(const_cast<os::ULONG_PTR&>(Overlapped.Internal))
      .load(std::memory_order_acquire);
}

}  // namespace

// A write that failed stays until the port closes, which puts back what it
// did not send. A write may also end having taken less than it was given (a
// driver's write time-out): the rest of the newest chunk goes back in front of
// the waiting bytes and leaves with the next chunk; the rest of an older one
// cannot without disordering the bytes written after it, and is reported.
void TKepComPort::ReleaseCompletedWrites() {
  TxWrites& writes = *F->FTxWrites;
  auto& inFlight = writes.InFlight;
  const auto released = [](const TxWrite& Write) {
    const os::ULONG_PTR status = WriteStatus(Write.Overlapped);
    return status == 0 || (Write.Discarded && status != os::ERROR_IO_PENDING);
  };
  while (!inFlight.empty() && released(*inFlight.front())) {
    std::unique_ptr<TxWrite> ended = std::move(inFlight.front());
    inFlight.erase(inFlight.begin());
    const TxWrite& write = *ended;
    const size_t done = std::min<size_t>(write.Overlapped.InternalHigh, write.Length);
    if (!write.Discarded) writes.Unsent -= write.Length;
    if (!write.Discarded && done < write.Length) {
      if (inFlight.empty() && F->FSending) {
        F->FSendCount = static_cast<int32_t>(done);
        writes.PutBack(std::move(ended), done);
        continue;
      }
      // Ignored: a post fails only on a full queue; nothing else would tell.
      (void)os::PostMessageW(F->FHandle, WM_PORTERROR, os::CE_TXFULL, 0);
    }
    writes.Recycle(std::move(ended));
  }
}

// Called once every write has ended, when the port has closed: what a write
// did not get out goes back in front of the waiting bytes, in order. It
// fits, since Send keeps everything waiting within the cap; only memory may
// run short, and then the application hears that bytes were lost.
void TKepComPort::RequeueInterruptedWrites() {
  TxWrites& writes = *F->FTxWrites;
  std::vector<std::unique_ptr<TxWrite>> ended = std::move(writes.InFlight);
  writes.InFlight.clear();
  writes.Unsent = 0;
  try {
    for (auto write = ended.rbegin(); write != ended.rend(); ++write) {
      const os::OVERLAPPED& overlapped = (*write)->Overlapped;
      if ((*write)->Discarded || WriteStatus(overlapped) == 0) {
        writes.Recycle(std::move(*write));
      } else {
        writes.PutBack(std::move(*write), overlapped.InternalHigh);
      }
    }
  } catch (const std::bad_alloc&) {
    // Ignored: a post fails only on a full queue; nothing else would tell.
    (void)os::PostMessageW(F->FHandle, WM_PORTERROR, os::CE_TXFULL, 0);
  }
  writes.TrimSpare();
}

// A transfer interrupted by closing the port resumes when it opens again.
void TKepComPort::StartTransfer() {
  if (F->FSending) return;
  if (F->FTxWrites->StartNext(F->FTxBuffer)) WriteNewestChunk();
}

void TKepComPort::InternalDataSent(TMessage& Message) {
  // A report from a port that has closed since has no device to write to.
  if (!F->FOpen) return;
  // A chunk advances once its write has ended, on whichever report comes
  // first. A report while idle (after PurgeTx, say) still ends the transfer
  // once, but a write's end only counts while sending: a purged write ends too.
  const auto& inFlight = F->FTxWrites->InFlight;
  if (F->FSending) {
    if (!inFlight.empty() && WriteStatus(inFlight.back()->Overlapped) == os::ERROR_IO_PENDING) return;
  } else if (F->FChunkReported || Message.WParam == kWriteEnded) {
    return;
  }
  F->FChunkReported = true;
  ReleaseCompletedWrites();
  // A failing progress handler must not strand the transfer: the next chunk
  // is written first, then the exception goes on to the window's guard.
  std::exception_ptr handlerError;
  if (F->FOnSendProgress) {
    const LifeWatch watch(this);
    try {
      F->FOnSendProgress(this, F->FSendCount);
    } catch (...) {
      handlerError = std::current_exception();
    }
    // A handler that destroyed the component ended the transfer with it.
    if (watch.Gone()) return;
  }
  if (!F->FOpen) {
    if (handlerError) std::rethrow_exception(handlerError);
    return;
  }
  if (F->FTxWrites->StartNext(F->FTxBuffer)) WriteNewestChunk(); else {
    F->FSending = false;
    F->FTxWrites->TrimSpare();
    if (F->FOnDataSent) {
      try {
        F->FOnDataSent(this);
      } catch (...) {
        if (!handlerError) handlerError = std::current_exception();
      }
    }
  }
  if (handlerError) std::rethrow_exception(handlerError);
}

void TKepComPort::PurgeTx() {
  CheckOwnerThread(u"PurgeTx");
  // Ignored: PurgeTx reports nothing; the writes are discarded here anyway.
  if (F->FOpen) (void)os::PurgeComm(ComHandle(), os::PURGE_TXABORT | os::PURGE_TXCLEAR);
  for (auto& write : F->FTxWrites->InFlight) write->Discarded = true;
  F->FTxWrites->Unsent = 0;
  F->FTxWrites->Empty();
  F->FTxWrites->TrimSpare();
  F->FSending = false;
}

void TKepComPort::ClearTxBuf() {
  CheckOwnerThread(u"ClearTxBuf");
  F->FTxWrites->Clear();
}

int32_t TKepComPort::GetFreeOutBuf() {
  CheckOwnerThread(u"GetFreeOutBuf");
  if (!F->FOpen) return static_cast<int32_t>(F->FTxBuffer);
  os::DWORD queued = 0;
  // Ignored: a failed sample leaves an empty queue.
  (void)SampleOutQueue(queued);
  return static_cast<int32_t>(static_cast<int64_t>(F->FTxBuffer) - queued);
}

// The bytes in the device's output queue, open port only; false (and 0) when
// the device cannot say.
bool TKepComPort::SampleOutQueue(os::DWORD& Queued) {
  os::DWORD errors = 0;
  os::COMSTAT stat{};
  const bool sampled = os::ClearCommError(ComHandle(), &errors, &stat) != os::FALSE;
  // Taken from the device here, they still reach OnError with their event.
  if (errors != 0) F->FCommThread->F->FUnreportedErrors.fetch_or(errors);
  Queued = sampled ? stat.cbOutQue : 0;
  return sampled;
}

}  // namespace kep
