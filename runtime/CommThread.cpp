// The communication thread: one wait on the close event and the device event
// wait; device events become messages to the component's window.
#include <algorithm>
#include <cstring>
#include <utility>

#include "KepComPortPrivate.h"

namespace kep {

TKepCommThread::TKepCommThread(bool CreateSuspended)
    : TThread(CreateSuspended), F(std::make_unique<TState>()) {
  F->FCloseEvent.Reset(os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr));
  if (!F->FCloseEvent.Valid()) throw EOutOfResources("TKepCommThread: cannot create the close event");
  CloseEvent = F->FCloseEvent.Get();
  // The event of the device waits is made here, not when the thread runs, so
  // that an open that cannot have it fails instead of a port that never hears
  // from its device. It starts signalled.
  F->FWaitEvent.Reset(os::CreateEventW(nullptr, os::TRUE, os::TRUE, nullptr));
  F->FResumeEvent.Reset(os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr));
  F->FWriteEvent.Reset(os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr));
  WriteEvent = F->FWriteEvent.Get();
  // The events made so far go with F.
  if (!F->FWaitEvent.Valid() || !F->FResumeEvent.Valid() || !F->FWriteEvent.Valid())
    throw EOutOfResources("TKepCommThread: cannot create its events");
}

// What the thread has not taken (TState) goes with F.
TKepCommThread::~TKepCommThread() = default;

// The thread's message queue, which the synchronous hand-overs wait in, is
// made before the open reports success, for the same reason as the wait
// event; a thread whose queue cannot be made ends at once and leaves the
// device handle and its events to the component.
bool TKepCommThread::StartUp() {
  // Posting to its own thread makes the queue or fails, unlike a look into
  // the queue, whose false also means "nothing waiting"; the post is taken
  // back at once.
  const bool made = os::PostMessageW(nullptr, kQueueProbe, 0, 0) != os::FALSE;
  const os::DWORD error = os::GetLastError();
  F->FStartUp.set_value(made ? 0 : (error != 0 ? error : os::ERROR_NOT_ENOUGH_MEMORY));
  if (!made) return false;
  os::MSG msg;
  // Ignored: the probe was just posted, so it is there to take.
  (void)os::PeekMessageW(&msg, nullptr, kQueueProbe, kQueueProbe, os::PM_REMOVE);
  return true;
}

os::DWORD TKepCommThread::WaitStartedUp() { return F->FStartUp.get_future().get(); }

void TKepCommThread::Execute() {
  if (!StartUp()) return;
  // The thread's handles are this frame's from here. They close as Execute
  // returns, in the reverse order of these lines: the wait event, the close
  // event, the device, and the write event after the device, which ends the
  // writes still under way (and sets it).
  const os::UniqueHandle writeEvent = std::move(F->FWriteEvent);
  const os::UniqueHandle device = std::move(F->FDevice);
  const os::UniqueHandle closeEvent = std::move(F->FCloseEvent);
  const os::UniqueHandle waitEvent = std::move(F->FWaitEvent);
  os::OVERLAPPED overlapped{};
  overlapped.hEvent = waitEvent.Get();
  // A driver may never report EV_TXEMPTY: the end of each write is watched
  // too, so that sending goes on.
  const os::HANDLE handles[4] = {CloseEvent, overlapped.hEvent, F->FResumeEvent.Get(), WriteEvent};

  // Ignored: a device without modem status leaves it 0, no line raised.
  (void)os::GetCommModemStatus(ComHandle, &F->FModemStatus);
  if (F->FModemStatus != 0) {
    if (F->FModemStatus & os::MS_CTS_ON) F->FEventMask |= os::EV_CTS;
    if (F->FModemStatus & os::MS_DSR_ON) F->FEventMask |= os::EV_DSR;
    PortEvent();
  }

  // A resumed read leaves the device wait armed.
  bool armed = false;
  while (!Terminated()) {
    if (F->FDeviceLost) {
      // Nothing more will come from the device: wait for the close alone.
      // Ignored: only the close can end an endless wait on one event.
      (void)os::WaitForSingleObject(CloseEvent, os::INFINITE);
      Terminate();
      break;
    }
    if (!armed && !os::WaitCommEvent(ComHandle, &F->FEventMask, &overlapped) &&
        os::GetLastError() != os::ERROR_IO_PENDING) {
      ReportDeviceLost();
      continue;
    }
    armed = true;
    const os::DWORD result = os::WaitForMultipleObjects(4, handles, os::FALSE, os::INFINITE);
    if (result == os::WAIT_OBJECT_0) {
      Terminate();
    } else if (result == os::WAIT_OBJECT_0 + 3) {
      // Reset before the post: a write that ends after it sets it again.
      (void)os::ResetEvent(WriteEvent);  // Ignored: the thread's own event
      // Ignored: a post fails only on a full queue; EV_TXEMPTY reports the
      // end as well where the driver has it.
      (void)os::PostMessageW(FKepComPort->F->FHandle, WM_DATASENT, kWriteEnded, 0);
    } else if (result == os::WAIT_OBJECT_0 + 1) {
      armed = false;
      os::DWORD transferred = 0;
      if (!os::GetOverlappedResult(ComHandle, &overlapped, &transferred, os::FALSE)) {
        ReportDeviceLost();
        continue;
      }
      // Sampled after the change, so that State tells the line's new level
      // (a sample taken when the wait was armed tells the old one).
      // Ignored: a device that cannot say leaves the level last known; the
      // next wait reports a device that is gone.
      if (F->FEventMask & (os::EV_CTS | os::EV_DSR))
        (void)os::GetCommModemStatus(ComHandle, &F->FModemStatus);
      PortEvent();
    } else if (result == os::WAIT_OBJECT_0 + 2) {
      ResumeReading();
    } else {
      // A wait that cannot be made would otherwise be retried at once, forever.
      ReportDeviceLost();
    }
  }

  // The wait still armed writes into this frame when it ends: end it here,
  // since a device may complete it after CloseHandle has returned.
  if (os::CancelIoEx(ComHandle, &overlapped)) {
    os::DWORD transferred = 0;
    // Ignored: a cancelled wait ends with an error; only its end counts.
    (void)os::GetOverlappedResult(ComHandle, &overlapped, &transferred, os::TRUE);
  }
}

// Posted once; the application learns of it through OnError with CE_IOE.
void TKepCommThread::ReportDeviceLost() {
  if (F->FDeviceLost) return;
  F->FDeviceLost = true;
  // Ignored: a post fails only on a full queue, and there is no other way
  // to the owner thread.
  (void)os::PostMessageW(FKepComPort->F->FHandle, WM_PORTERROR, os::CE_IOE, 0);
}

void TKepCommThread::PortEvent() {
  TKepComPort* port = FKepComPort;
  os::DWORD errors = 0;
  os::COMSTAT stat{};
  // The queue is sampled under FRxLock, which a raw-mode Receive holds while
  // it reads the device and lowers RxCount: a read between the sample and
  // the count taken from it would leave RxCount short of the bytes still in
  // the device, whose event is spent.
  std::unique_lock lock(F->FRxLock);
  if (!os::ClearCommError(ComHandle, &errors, &stat)) {
    lock.unlock();
    ReportDeviceLost();
    F->FModemStatus = 0;
    F->FEventMask = 0;
    return;
  }

  const bool errorEvent = (F->FEventMask & (os::EV_ERR | os::EV_BREAK)) != 0;
  if (errorEvent)
    errors |= F->FUnreportedErrors.exchange(0);
  else if (errors != 0)
    F->FUnreportedErrors.fetch_or(errors);
  if (F->FEventMask & os::EV_RXCHAR) ReceiveQueued(stat.cbInQue, lock);
  if (lock.owns_lock()) lock.unlock();
  // The component went in the hand-over: the thread only ends now.
  if (F->FAbandoned.load(std::memory_order_acquire)) return;

  const os::HWND wnd = port->F->FHandle;
  // Ignored: a post fails only on a full queue, and there is no other way
  // to the owner thread.
  if ((F->FEventMask & os::EV_TXEMPTY) && !F->FTxEmptyAnswered.exchange(false, std::memory_order_acq_rel))
    (void)os::PostMessageW(wnd, WM_DATASENT, 0, 0);
  if (F->FEventMask & os::EV_CTS) (void)os::PostMessageW(wnd, WM_CTSCHANGED, F->FModemStatus, 0);
  if (F->FEventMask & os::EV_DSR) (void)os::PostMessageW(wnd, WM_DSRCHANGED, F->FModemStatus, 0);
  if (errorEvent) (void)os::PostMessageW(wnd, WM_PORTERROR, errors, 0);
  F->FModemStatus = 0;
  F->FEventMask = 0;
}

// Receives what the device holds, entered with FRxLock held (Held).
void TKepCommThread::ReceiveQueued(uint32_t Queued, std::unique_lock<std::mutex>& Held) {
  if (Queued == 0) return;
  F->FInternalRxCount = Queued;
  if (!FKepComPort->F->FHasOnDataAvailable.load(std::memory_order_acquire))
    // Ignored: what a failed purge leaves is read and dropped the same way.
    (void)os::PurgeComm(ComHandle, os::PURGE_RXABORT | os::PURGE_RXCLEAR);
  else
    InternalReceive(Held);
}

// There is room again for what the receive buffer left in the device: it is
// received as if it had just arrived.
void TKepCommThread::ResumeReading() {
  std::unique_lock lock(F->FRxLock);
  os::DWORD errors = 0;
  os::COMSTAT stat{};
  if (!os::ClearCommError(ComHandle, &errors, &stat)) {
    lock.unlock();
    return ReportDeviceLost();
  }
  F->FUnreportedErrors.fetch_or(errors);
  if (stat.cbInQue == 0) F->FRxHeldBack = false;  // purged meanwhile
  ReceiveQueued(stat.cbInQue, lock);
}

// One synchronous hand-over carries everything that one device read
// produced: the owner thread runs the announcements (Deliver*) while this
// thread waits, so that a burst of lines costs one round trip between the
// threads, not one per line.
// A hand-over that does not reach the window (its answer is not
// kHandedOver) leaves the data unannounced for good: the application hears
// of it as of a lost device.
void TKepCommThread::HandOver(uint32_t Kind) {
  const os::LRESULT answer = os::SendMessageW(FKepComPort->F->FHandle, WM_DATAAVAILABLE, Kind, 0);
  if (F->FAbandoned.load(std::memory_order_acquire)) return;
  if (answer != kHandedOver) ReportDeviceLost();
}

// On the owner thread, inside a hand-over.
// False when the handler is unassigned or destroyed the component; the
// delivery loops then return at once.
bool TKepCommThread::Notify() {
  TKepComPort* port = FKepComPort;
  return port->NotifyDataAvailable() && static_cast<bool>(port->F->FOnDataAvailable);
}

// The raw delivery loop: announced again until everything is taken. After a
// switch to a buffered mode, before the hand-over or by a handler inside it,
// that mode announces the rest.
void TKepCommThread::DeliverRaw() {
  for (;;) {
    if (FKepComPort->BufferedMode()) return DeliverAfterModeSwitch();
    const uint32_t before = FRxCount.load();
    if (before == 0 || !Notify()) return;
    // A handler that takes nothing ends the repetition; the bytes stay in
    // the device and are announced again at its next event.
    if (FRxCount.load() == before) return;
  }
}

// On the owner thread, inside a raw hand-over that a switch to a buffered
// mode overtook or ended: the switch moved the announced bytes into the
// buffer (TKepComPort::SwitchReceiveMode), and the new mode announces them.
void TKepCommThread::DeliverAfterModeSwitch() {
  TKepComPort* port = FKepComPort;
  if (port->RxTimeout() > 0)
    port->WMResetTimeoutTimer();
  else if (port->LineMode())
    DeliverLines();
  else
    DeliverPortions();
}

bool TKepCommThread::CheckLineEnd(const uint8_t* P, const std::string& LineEnd) const {
  for (size_t i = 0; i < LineEnd.size(); ++i)
    if (P[i] != static_cast<uint8_t>(LineEnd[i])) return false;
  return true;
}

// Receives one arrival in the current mode, entered with FRxLock held (Held)
// since the queue was sampled. The mode is looked at, and what the mode does
// with the bytes (raw: announce them in the device; buffered: read them into
// the buffer and count them) happens, in that same hold; it is released
// before the component hears of them. A mode switch changes the mode and
// aligns the buffer and RxCount under that lock too, so it finds every byte
// either untouched in the device or counted the way the mode it leaves
// counts it.
void TKepCommThread::InternalReceive(std::unique_lock<std::mutex>& Held) {
  TKepComPort* port = FKepComPort;
  const TKepCommBuffer& buffer = *FRcvBuffer;
  if (!port->BufferedMode()) {
    // Raw mode reads from the device itself: nothing waits there for the buffer.
    F->FRxHeldBack = false;
    // Bytes a buffered mode left behind are handed out before the device's.
    uint32_t announced = F->FInternalRxCount;
    if (port->F->FDrainBuffer.load())
      announced += static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr);
    FRxCount = announced;
    Held.unlock();
    return HandOver(kDeliverRaw);
  }
  uint32_t read = 0;
  if (!ReadIntoBuffer(F->FInternalRxCount, read)) return;
  F->FInternalRxCount -= read;
  const bool timeoutMode = port->RxTimeout() > 0;
  if (timeoutMode) FRxCount = static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr);
  Held.unlock();
  if (!timeoutMode) return HandOver(kDeliverBuffered);
  // Stored before the look at FTimeoutEarly, which the owner thread clears
  // before it looks at this: one of the two threads sees the other's store.
  port->F->FLastReadNs = SteadyNowNs();
  // A timer running ahead of the quiet time sees this read when it expires.
  if (port->F->FTimeoutEarly.load()) return;
  // One restart waiting is enough: it restarts the quiet time when it is
  // handled, which is after this read, so the timeout is never early.
  if (!port->F->FTimeoutResetPosted.exchange(true) &&
      !os::PostMessageW(port->F->FHandle, WM_RESETTIMEOUTTIMER, 0, 0))
    port->F->FTimeoutResetPosted = false;  // a full queue: the next read tries again
}

// Reads up to Count queued bytes into the receive buffer's free tail, growing
// the buffer by the whole count first; Read tells how many came. The caller
// holds FRxLock. The buffer holds no more than MaxCapacity bytes, and no more
// than memory allows: what does not fit stays in the device, whose queue
// holds the far end back once it is full, and the application hears of it
// when bytes begin to wait there. A buffer that keeps bytes waiting reads
// again only once it is half empty (RoomToResume), so that a full buffer
// costs nothing per arrival and moving the unread bytes to the front of the
// block (Compact) is not done for every few bytes taken. False when nothing
// was read.
bool TKepCommThread::ReadIntoBuffer(uint32_t Count, uint32_t& Read) {
  TKepCommBuffer& buffer = *FRcvBuffer;
  Read = 0;
  if (F->FRxHeldBack && !RoomToResume()) return false;
  const auto tail = [&] { return buffer.FCapacity - static_cast<uint32_t>(buffer.FWritePtr); };
  if (tail() < Count && buffer.FReadPtr > 0) Compact(buffer);
  uint32_t fits = std::min(Count, TKepCustomBuffer::MaxCapacity - static_cast<uint32_t>(buffer.FWritePtr));
  uint32_t overflow = fits < Count ? os::CE_RXOVER : 0;
  if (tail() < fits) {
    try {
      buffer.Grow(std::min(Count, TKepCustomBuffer::MaxCapacity - buffer.FCapacity));
    } catch (const EOutOfMemory&) {
      fits = tail();
      overflow = os::CE_RXOVER | os::CE_IOE;
    }
  }
  // Ignored: a post fails only on a full queue; the bytes stay in the device.
  if (overflow != 0 && !F->FRxHeldBack)
    (void)os::PostMessageW(FKepComPort->F->FHandle, WM_PORTERROR, overflow, 0);
  F->FRxHeldBack = overflow != 0;
  if (fits == 0) return false;
  os::OVERLAPPED overlapped{};
  os::DWORD read = 0;
  if (!os::ReadFile(ComHandle, buffer.FData + buffer.FWritePtr, fits, &read, &overlapped)) {
    // Fewer bytes queued than expected (after a purge): the read must end
    // before its target and record go out of use.
    if (os::GetLastError() == os::ERROR_IO_PENDING) {
      // Ignored: a read that ended before the cancel is waited for alike, and
      // read says what it took either way.
      (void)os::CancelIoEx(ComHandle, &overlapped);
      (void)os::GetOverlappedResult(ComHandle, &overlapped, &read, os::TRUE);
    } else {
      read = 0;
    }
  }
  buffer.FWritePtr += static_cast<int32_t>(read);
  Read = read;
  return true;
}

bool TKepCommThread::RoomToResume() const {
  const TKepCommBuffer& buffer = *FRcvBuffer;
  return static_cast<uint32_t>(buffer.FWritePtr - buffer.FReadPtr) <= buffer.FCapacity / 2;
}

// On the owner thread, under FRxLock, after Receive has taken bytes or the
// mode has changed: no device event may come for the bytes waiting in the
// device (the far end is held back), so the thread is woken to read them.
void TKepCommThread::ResumeWhenRoom() {
  // Ignored: the thread's own event, valid while it is.
  if (F->FRxHeldBack && RoomToResume()) (void)os::SetEvent(F->FResumeEvent.Get());
}

// Moves the unread bytes to the start of the block. A mode that leaves a
// remainder behind at every read (threshold mode, a handler that takes only
// part) would otherwise never drain the buffer and grow it by every read for
// as long as the port is open.
void TKepCommThread::Compact(TKepCommBuffer& Buffer) {
  const int32_t moved = Buffer.Compact();
  F->FRcvGeneration.fetch_add(1, std::memory_order_relaxed);
  Buffer.FLineEndPtr = std::max(Buffer.FLineEndPtr - moved, 0);
}

// Moves the scan position past the next complete line end and returns true,
// or, when none is complete yet, up to where one may still begin. Jumps from
// one occurrence of the first line-end byte to the next, with the same result
// as testing every position in turn.
bool TKepCommThread::ScanForLineEnd(TKepCommBuffer& Buffer, const std::string& LineEnd) const {
  const auto length = static_cast<int32_t>(LineEnd.size());
  const auto first = static_cast<uint8_t>(LineEnd[0]);
  while (Buffer.FWritePtr - Buffer.FLineEndPtr >= length) {
    const int32_t lastStart = Buffer.FWritePtr - length;
    const auto* found = static_cast<const uint8_t*>(
        std::memchr(Buffer.FData + Buffer.FLineEndPtr, first,
                    static_cast<size_t>(lastStart - Buffer.FLineEndPtr + 1)));
    if (!found) {
      Buffer.FLineEndPtr = lastStart + 1;
      return false;
    }
    Buffer.FLineEndPtr = static_cast<int32_t>(found - Buffer.FData);
    if (CheckLineEnd(found, LineEnd)) {
      Buffer.FLineEndPtr += length;
      return true;
    }
    ++Buffer.FLineEndPtr;
  }
  return false;
}

// Moves the scan position past every complete line end after it, noting
// each in Ends; leaves it where the last scan stopped. An empty LineEnd
// makes everything unread one line.
void TKepCommThread::ScanLineEnds(TKepCommBuffer& Buffer, const std::string& LineEnd,
                                  std::vector<int32_t>& Ends) const {
  Ends.clear();
  if (LineEnd.empty()) {
    if (Buffer.FWritePtr > Buffer.FReadPtr) Ends.push_back(Buffer.FWritePtr);
    Buffer.FLineEndPtr = Buffer.FWritePtr;
    return;
  }
  while (ScanForLineEnd(Buffer, LineEnd)) Ends.push_back(Buffer.FLineEndPtr);
}

// Announces one complete line at a time. One scan under FRxLock finds every
// line end of what the read brought; the lines after the first are then
// announced from that list, as a scan at each would announce them, while
// the positions stay those the list was made in: no Receive drained the
// buffer, no compaction or mode switch set them anew (FRcvGeneration), and
// LineEnd is the one scanned with. Otherwise the scan is made again. Inside
// the hand-over the communication thread waits, so the owner thread is alone
// with the buffer between the handler's calls.
void TKepCommThread::DeliverLines() {
  TKepComPort* port = FKepComPort;
  uint32_t lineEndChanges = port->F->FLineEndChanges.load();
  auto lineEnd = port->LineEndSnapshot();
  std::vector<int32_t> ends;
  size_t next = 0;
  int32_t scanStop = 0;
  uint32_t generation = 0;
  for (;;) {
    // LineEnd is taken anew for every line (a handler may change it); the
    // snapshot serves until it does.
    if (const uint32_t changes = port->F->FLineEndChanges.load(); changes != lineEndChanges) {
      lineEndChanges = changes;
      lineEnd = port->LineEndSnapshot();
      ends.clear();
      next = 0;
    }
    TKepCommBuffer& buffer = *FRcvBuffer;
    if (!ends.empty() && F->FRcvGeneration.load(std::memory_order_relaxed) == generation) {
      // The last line was taken whole: the read position is at its end.
      if (next == ends.size()) {
        buffer.FLineEndPtr = scanStop;
        return;
      }
      buffer.FLineEndPtr = ends[next++];
      FRxCount = static_cast<uint32_t>(buffer.FLineEndPtr - buffer.FReadPtr);
    } else {
      std::lock_guard lock(F->FRxLock);
      ends.clear();
      if (buffer.FLineEndPtr < buffer.FReadPtr) buffer.FLineEndPtr = buffer.FReadPtr;
      // A line announced earlier and not taken is announced again first: its
      // untaken rest is what RxCount still counts up to the scan position.
      // Otherwise the scan position is only where the last scan stopped
      // (short of a line end split over two reads) and the scan goes on there.
      const uint32_t announced = FRxCount.load();
      const auto rest = static_cast<uint32_t>(buffer.FLineEndPtr - buffer.FReadPtr);
      if (announced == 0 || announced != rest) {
        ScanLineEnds(buffer, *lineEnd, ends);
        if (ends.empty()) return;
        scanStop = buffer.FLineEndPtr;
        buffer.FLineEndPtr = ends.front();
        next = 1;
        generation = F->FRcvGeneration.load(std::memory_order_relaxed);
      }
      if (buffer.FLineEndPtr == buffer.FReadPtr) return;
      FRxCount = static_cast<uint32_t>(buffer.FLineEndPtr - buffer.FReadPtr);
    }
    for (;;) {
      const uint32_t before = FRxCount.load();
      if (!Notify()) return;
      const uint32_t after = FRxCount.load();
      if (after == 0) break;
      if (after == before) return;  // not taken: announced again at the next event
    }
    // A drained buffer ends the next pass's scan at once.
    if (!port->LineMode()) return;
  }
}

// Announces portions of exactly RxThresholdAmount bytes. A portion taken in
// part is announced again with its rest until it has been taken, before the
// next portion. An amount below 1 announces everything unread as one portion.
void TKepCommThread::DeliverPortions() {
  TKepComPort* port = FKepComPort;
  for (;;) {
    uint32_t announced;
    {
      std::lock_guard lock(F->FRxLock);
      if (FRxCount.load() == 0 && !CountPortion(*FRcvBuffer, port->RxThresholdAmount())) return;
      announced = FRxCount.load();
    }
    if (!Notify()) return;
    if (FRxCount.load() == announced) return;  // not taken: announced again at the next event
    if (!port->RxThresholdUse()) return;
  }
}

// Counts the next portion when one is complete; the caller holds FRxLock.
bool TKepCommThread::CountPortion(const TKepCommBuffer& Buffer, int32_t Amount) {
  const int32_t unread = Buffer.FWritePtr - Buffer.FReadPtr;
  const int32_t size = Amount < 1 ? unread : Amount;
  if (unread == 0 || unread < size) return false;
  FRxCount = static_cast<uint32_t>(size);
  return true;
}

}  // namespace kep
