// Sending: chunks of at most TxBuffer bytes, paced by the end of each chunk's
// write, which the device's report that its output queue ran empty and the
// write's own end both tell (some drivers never make the report).
#include <algorithm>
#include <cstring>

#include "KepComPortPrivate.h"

namespace kep {

uint32_t TKepComPort::Send(const void* Buffer, int32_t Len) {
  if (!FOpen) throw EKepComPort(u"Port not open");
  if (Len <= 0 || !Buffer) return 0;
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  if (FPortOptions.Contains(DontUseInternalBuffer) || (!FSending && FTxBuf->Count() <= 0)) {
    const int32_t chunk = std::min(Len, static_cast<int32_t>(FTxBuffer));
    InternalSend(bytes, chunk);
    FTxBuf->Write(bytes + chunk, Len - chunk);
  } else {
    FTxBuf->Write(bytes, Len);
  }
  return static_cast<uint32_t>(Len);
}

void TKepComPort::SendChar(char16_t Chr) {
  const auto byte = static_cast<uint8_t>(Chr & 0xFF);
  Send(&byte, 1);
}

void TKepComPort::SendStr(const std::u16string& Tx) {
  std::string bytes(Tx.size(), '\0');
  std::transform(Tx.begin(), Tx.end(), bytes.begin(),
                 [](char16_t c) { return static_cast<char>(c & 0xFF); });
  Send(bytes.data(), static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX)));
}

// Writes one chunk. The bytes are copied into the write's own record, so the
// caller's memory and the transmit buffer's block may be reused while the
// device still works on them.
void TKepComPort::InternalSend(const uint8_t* Data, int32_t Count) {
  TxWrites& writes = *FTxWrites;
  std::unique_ptr<TxWrite> write;
  if (writes.Spare.empty()) {
    write = std::make_unique<TxWrite>();
  } else {
    write = std::move(writes.Spare.back());
    writes.Spare.pop_back();
  }
  write->Bytes.assign(Data, Data + Count);
  write->Overlapped = os::OVERLAPPED{};
  write->Overlapped.hEvent = FCommThread ? FCommThread->WriteEvent : nullptr;
  write->Discarded = false;
  TxWrite& issued = *write;
  writes.InFlight.push_back(std::move(write));
  FSending = true;
  FSendCount = Count;
  FChunkReported = false;
  os::DWORD written = 0;
  if (!os::WriteFile(ComHandle(), issued.Bytes.data(), static_cast<os::DWORD>(Count), &written,
                     &issued.Overlapped) &&
      os::GetLastError() != os::ERROR_IO_PENDING) {
    ReportWriteFailure(written);
  }
}

// No transmit-empty report follows a write that failed, so the transfer
// stops here: what the chunk did not get out (a device lost in the middle of
// the write may have taken a part) goes back in front of the waiting bytes,
// which leave when the port is opened again, and the application hears of it.
void TKepComPort::ReportWriteFailure(uint32_t Written) {
  TxWrites& writes = *FTxWrites;
  std::unique_ptr<TxWrite> failed = std::move(writes.InFlight.back());
  writes.InFlight.pop_back();
  const size_t sent = std::min<size_t>(Written, failed->Bytes.size());
  PrependToTxBuf(failed->Bytes.data() + sent, failed->Bytes.size() - sent);
  writes.Spare.push_back(std::move(failed));
  FSending = false;
  os::PostMessageW(FHandle, WM_PORTERROR, os::CE_IOE, 0);
}

void TKepComPort::PrependToTxBuf(const uint8_t* Data, size_t Count) {
  if (Count == 0) return;
  std::vector<uint8_t> bytes(Data, Data + Count);
  const uint8_t* waiting = nullptr;
  int32_t waitingCount = FTxBuf->Count();
  if (FTxBuf->Read(waiting, waitingCount)) bytes.insert(bytes.end(), waiting, waiting + waitingCount);
  FTxBuf->Empty();
  FTxBuf->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

namespace {

// The completion status of a write; the device writes it from another thread.
os::ULONG_PTR WriteStatus(const os::OVERLAPPED& Overlapped) {
  return std::atomic_ref(const_cast<os::ULONG_PTR&>(Overlapped.Internal))
      .load(std::memory_order_acquire);
}

}  // namespace

// A write may end having taken less than it was given (a driver's write
// time-out): the rest of the newest chunk goes back in front of the waiting
// bytes and leaves with the next chunk; the rest of an older one cannot
// without disordering the bytes written after it, and is reported.
void TKepComPort::ReleaseCompletedWrites() {
  auto& inFlight = FTxWrites->InFlight;
  while (!inFlight.empty() && WriteStatus(inFlight.front()->Overlapped) != os::ERROR_IO_PENDING) {
    TxWrite& write = *inFlight.front();
    const size_t done = std::min<size_t>(write.Overlapped.InternalHigh, write.Bytes.size());
    if (WriteStatus(write.Overlapped) == os::ERROR_SUCCESS && done < write.Bytes.size() &&
        !write.Discarded) {
      if (inFlight.size() == 1 && FSending) {
        PrependToTxBuf(write.Bytes.data() + done, write.Bytes.size() - done);
        FSendCount = static_cast<int32_t>(done);
      } else {
        os::PostMessageW(FHandle, WM_PORTERROR, os::CE_TXFULL, 0);
      }
    }
    FTxWrites->Spare.push_back(std::move(inFlight.front()));
    inFlight.erase(inFlight.begin());
  }
}

// Called once every write has ended, when the port has closed: what a write
// did not get out goes back in front of the transmit buffer, in order.
void TKepComPort::RequeueInterruptedWrites() {
  TxWrites& writes = *FTxWrites;
  std::vector<uint8_t> unsent;
  for (auto& write : writes.InFlight) {
    const os::OVERLAPPED& overlapped = write->Overlapped;
    if (!write->Discarded && WriteStatus(overlapped) != 0) {
      const size_t done = std::min<size_t>(overlapped.InternalHigh, write->Bytes.size());
      unsent.insert(unsent.end(), write->Bytes.begin() + static_cast<std::ptrdiff_t>(done),
                    write->Bytes.end());
    }
    writes.Spare.push_back(std::move(write));
  }
  writes.InFlight.clear();
  PrependToTxBuf(unsent.data(), unsent.size());
}

// A transfer interrupted by closing the port resumes when it opens again.
void TKepComPort::StartTransfer() {
  if (FSending || FTxBuf->Count() <= 0) return;
  const uint8_t* chunk = nullptr;
  int32_t len = static_cast<int32_t>(FTxBuffer);
  if (FTxBuf->Read(chunk, len)) InternalSend(chunk, len);
}

void TKepComPort::InternalDataSent(TMessage& Message) {
  // A report from a port that has closed since has no device to write to.
  if (!FOpen) return;
  // A chunk advances once its write has ended, on whichever report comes
  // first. A report while idle (after PurgeTx, say) still ends the transfer
  // once, but a write's end only counts while sending: a purged write ends too.
  const auto& inFlight = FTxWrites->InFlight;
  if (FSending) {
    if (!inFlight.empty() && WriteStatus(inFlight.back()->Overlapped) == os::ERROR_IO_PENDING) return;
  } else if (FChunkReported || Message.WParam == kWriteEnded) {
    return;
  }
  FChunkReported = true;
  ReleaseCompletedWrites();
  // A failing progress handler must not strand the transfer: the next chunk
  // is written first, then the exception goes on to the window's guard.
  std::exception_ptr handlerError;
  if (FOnSendProgress) {
    try {
      FOnSendProgress(this, FSendCount);
    } catch (const Exception&) {
      handlerError = std::current_exception();
    }
  }
  if (!FOpen) {
    if (handlerError) std::rethrow_exception(handlerError);
    return;
  }
  const uint8_t* chunk = nullptr;
  int32_t len = static_cast<int32_t>(FTxBuffer);
  if (FTxBuf->Read(chunk, len)) {
    InternalSend(chunk, len);
  } else {
    FSending = false;
    if (FOnDataSent) {
      try {
        FOnDataSent(this);
      } catch (const Exception&) {
        if (!handlerError) handlerError = std::current_exception();
      }
    }
  }
  if (handlerError) std::rethrow_exception(handlerError);
}

void TKepComPort::PurgeTx() {
  if (FOpen) os::PurgeComm(ComHandle(), os::PURGE_TXABORT | os::PURGE_TXCLEAR);
  for (auto& write : FTxWrites->InFlight) write->Discarded = true;
  FTxBuf->Empty();
  FSending = false;
}

void TKepComPort::ClearTxBuf() { FTxBuf->Clear(); }

int32_t TKepComPort::GetFreeOutBuf() {
  if (!FOpen) return static_cast<int32_t>(FTxBuffer);
  os::DWORD errors = 0;
  os::COMSTAT stat{};
  os::ClearCommError(ComHandle(), &errors, &stat);
  return static_cast<int32_t>(static_cast<int64_t>(FTxBuffer) - stat.cbOutQue);
}

}  // namespace kep
