// Internal declarations shared by the run-time unit's files, and the state
// of the component and of its communication thread, which the public header
// only names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kep/os.h"
#include "kep/unique_handle.h"
#include "uKepComport.h"

namespace kep {

// WParam of the data-available notifications that the communication thread
// sends synchronously, telling the owner thread which delivery loop to run;
// posted notifications carry 0.
inline constexpr uint32_t kDeliverRaw = 1;
inline constexpr uint32_t kDeliverBuffered = 2;
// The window's answer to a synchronous notification it has handled.
inline constexpr os::LRESULT kHandedOver = 1;
// The message the communication thread posts to itself to make its queue.
inline constexpr os::UINT kQueueProbe = os::WM_USER + 0x100;

// WParam of the WM_DATASENT that a write's end posts; EV_TXEMPTY's carries 0.
inline constexpr uint32_t kWriteEnded = 1;

// The clock of the receive timeout, in nanoseconds.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

os::HWND AllocatePortWindow(TKepComPort* Port);
bool DeallocatePortWindow(os::HWND Wnd);

// One chunk of bytes to send: waiting, then written. Its block is the
// write's own memory, so a chunk is written from where Send copied it; a
// block is reused or freed only once every write from it has ended.
struct TxWrite {
  os::OVERLAPPED Overlapped{};
  // Shared with the chunks cut from the same block.
  std::shared_ptr<uint8_t[]> Block;
  uint32_t Capacity = 0;  // the end of this chunk's room in Block
  uint32_t Start = 0;     // the first byte still to go
  uint32_t Length = 0;    // the bytes from Start on
  bool Own = false;       // a chunk-sized block of the free list, not a cut
  bool Discarded = false;  // purged: its bytes are not sent again

  const uint8_t* Data() const { return Block.get() + Start; }
  // Taken from a free list for new bytes.
  void Renew() {
    Overlapped = os::OVERLAPPED{};
    Start = 0;
    Length = 0;
    Discarded = false;
  }
};

// Everything accepted by Send and not yet out: the chunks waiting, each
// filled to TxBuffer bytes before the next begins (so that they leave in the
// sizes one contiguous buffer would give), and the writes in flight. Small
// Sends fill chunk-sized blocks that come back through a free list; a large
// one's bytes go into one block of their own, written chunk by chunk from
// where they lie and freed when its last write ends.
struct TxWrites {
  std::deque<std::unique_ptr<TxWrite>> Waiting;    // oldest first
  uint64_t WaitingBytes = 0;
  std::vector<std::unique_ptr<TxWrite>> InFlight;  // oldest first
  // The bytes of the writes in flight that are not discarded: what a
  // requeue may put back in front of the waiting ones.
  uint64_t Unsent = 0;

  // Appends Len bytes behind the waiting ones. Raises EOutOfMemory, with
  // nothing appended, when memory runs short.
  void Append(const uint8_t* Data, size_t Len, uint32_t ChunkSize);
  // Puts a chunk of its own, holding a copy of Len bytes at Data, behind
  // the writes in flight, to be written next.
  void StartCopy(const uint8_t* Data, uint32_t Len);
  // Moves the next ChunkSize bytes (fewer when fewer wait) behind the writes
  // in flight, to be written next; false when none wait. They are cut from
  // the first waiting chunk, or gathered when that holds fewer (after a
  // put-back, or a TxBuffer changed in between).
  bool StartNext(uint32_t ChunkSize);
  // What a write did not get out, from Done on, goes back in front.
  void PutBack(std::unique_ptr<TxWrite> Write, size_t Done);
  // A chunk whose bytes are no longer wanted.
  void Recycle(std::unique_ptr<TxWrite> Write);
  // Forgets the waiting bytes; their blocks are kept for reuse.
  void Empty();
  // Forgets the waiting bytes and frees every block not in flight.
  void Clear();
  // A transfer has ended: what an idle port keeps is a few small blocks.
  void TrimSpare();

 private:
  std::unique_ptr<TxWrite> Acquire(uint32_t Size);
  std::unique_ptr<TxWrite> BareRecord();

  std::vector<std::unique_ptr<TxWrite>> Spare;  // with a block of their own
  uint64_t SpareBytes = 0;
  std::vector<std::unique_ptr<TxWrite>> Bare;   // without a block
};

class LifeWatch;

struct TKepCommThread::TState {
  uint32_t FModemStatus = 0;
  uint32_t FEventMask = 0;
  uint32_t FInternalRxCount = 0;
  // Guards FRcvBuffer's positions and bytes and every change of FRxCount
  // between the two threads, and the receive mode while the thread acts on
  // it (mode switches on an open port hold it); never held across a
  // notification.
  std::mutex FRxLock;
  // Counts the times the receive buffer's positions were set anew under its
  // bytes (drained, compacted, aligned with a new mode; under FRxLock):
  // positions found before such a change do not hold after it.
  std::atomic<uint32_t> FRcvGeneration{0};
  // Bytes wait in the device for room in the receive buffer (under FRxLock);
  // FResumeEvent wakes the thread to read them once there is room.
  bool FRxHeldBack = false;
  os::UniqueHandle FResumeEvent;
  // Line errors that a ClearCommError outside an error event took from the
  // device (an arrival's or a resumed read's sample on this thread,
  // GetFreeOutBuf on the owner's): reported with the next EV_ERR or EV_BREAK,
  // which the device raises for them, and not lost to that sample.
  std::atomic<uint32_t> FUnreportedErrors{0};
  // The owner thread has acted on the end of a write that the device took
  // whole at once into an empty output queue: the EV_TXEMPTY that the
  // device raised for it is not posted again. Cleared when a write stays
  // pending, so that a report for that write is never dropped.
  std::atomic<bool> FTxEmptyAnswered{false};
  bool FDeviceLost = false;
  // The owners of the thread's handles; ComHandle, CloseEvent and WriteEvent
  // are views of the first three. The thread object owns each from its
  // making (the device from the component's hand-over at open) until
  // Execute has started up, which then takes them and closes them as it
  // ends. What the object still holds goes with it: all of a thread that
  // never ran or did not start up, and always FResumeEvent, which Receive
  // may set until the component lets go of the thread.
  os::UniqueHandle FDevice;
  os::UniqueHandle FCloseEvent;
  os::UniqueHandle FWriteEvent;
  os::UniqueHandle FWaitEvent;  // the event of the overlapped device waits
  // The component was destroyed inside a synchronous hand-over: the thread
  // ends by itself, touching nothing of it, and keeps what the component
  // left it (the writes in flight) until the device handle is closed.
  std::atomic<bool> FAbandoned{false};
  std::shared_ptr<void> FKeptUntilEnd;
  std::promise<os::DWORD> FStartUp;
};

struct TKepComPort::TState {
  int32_t FSendCount = 0;
  bool FSending = false;
  // The newest chunk's end has been acted on: its write's end and EV_TXEMPTY
  // both report it, and only the first counts.
  bool FChunkReported = false;
  bool FDestroying = false;
  os::HWND FHandle = nullptr;
  TPortOptions FPortOptions;
  std::atomic<int32_t> FRxThresholdAmount{0};
  std::atomic<bool> FRxThresholdUse{false};
  std::unique_ptr<TFlowCtrl> FFlowCtrl;
  std::atomic<bool> FLineMode{false};
  mutable std::mutex FLineEndLock;
  std::shared_ptr<const std::string> FLineEnd = std::make_shared<const std::string>("\r\n");
  // Counts the changes of FLineEnd, so that a reader can keep its snapshot
  // until the next one.
  std::atomic<uint32_t> FLineEndChanges{0};
  std::atomic<int32_t> FRxTimeout{0};
  // A WM_RESETTIMEOUTTIMER is posted and not yet handled.
  std::atomic<bool> FTimeoutResetPosted{false};
  std::unique_ptr<TKepTimer> FTimeoutTimer;
  // Timeout mode: when the communication thread last read (steady clock, ns).
  std::atomic<int64_t> FLastReadNs{0};
  // The timer expires ahead of the end of the quiet time and works out the
  // rest from FLastReadNs: reads meanwhile post no restart.
  std::atomic<bool> FTimeoutEarly{false};
  // Owner thread only: the timer's run ends the quiet time if nothing is
  // read after the read it was armed for.
  bool FTimeoutFinal = false;
  int64_t FTimeoutArmedFor = 0;
  int32_t FBaudrate = 9600;
  uint8_t FByteSize = 8;
  TStopBits FStopbits = sbOne;
  TParity FParity = ptNone;
  std::u16string FVersion = u"1.17";
  bool FOpen = false;
  int32_t FPort = 0;
  uint32_t FRxBuffer = 8192;
  // Constructed with the limits paired the other way round from SetRxBuffer.
  uint32_t FXOffLimit = 8192 / 2;
  uint32_t FXOnLimit = (8192 / 4) * 3;
  uint32_t FTxBuffer = 8192;
  std::unique_ptr<TKepCommThread> FCommThread;
  TNotifyEvent FOnDataAvailable;
  // Whether FOnDataAvailable is assigned, for the communication thread.
  std::atomic<bool> FHasOnDataAvailable{false};
  TNotifyEvent FOnDataSent;
  TPortLineEvent FOnCtsChanged;
  TPortLineEvent FOnDsrChanged;
  TPortErrEvent FOnError;
  TPortExceptionEvent FOnBGException;
  // Device writes in flight, each with its own overlapped record and bytes.
  std::unique_ptr<TxWrites> FTxWrites = std::make_unique<TxWrites>();
  bool FTerminated = false;
  TPortSendProgressEvent FOnSendProgress;
  bool FClosing = false;
  bool FProbing = false;  // Accessible's trial open
  // Receive hands out what a buffered mode left in the receive buffer first.
  std::atomic<bool> FDrainBuffer{false};
  // Synchronous notifications from the communication thread being handled;
  // the thread is blocked in them, so the port cannot be closed meanwhile.
  int32_t FSyncDepth = 0;
  // The innermost call into application code that the component may not
  // outlive; owner thread only.
  LifeWatch* FWatches = nullptr;
  const os::DWORD FOwnerThread = os::GetCurrentThreadId();  // the thread that created the component
};

// Marks a call into application code that may destroy the component: the
// destructor marks every watch on the stack as gone, so that the code below
// it returns without touching the component. Nested watches form a list
// through FWatches, innermost first. Owner thread only.
class LifeWatch {
 public:
  explicit LifeWatch(TKepComPort* Port) : port_(Port), outer_(Port->F->FWatches) {
    Port->F->FWatches = this;
  }
  ~LifeWatch() {
    if (!gone_) port_->F->FWatches = outer_;
  }
  LifeWatch(const LifeWatch&) = delete;
  LifeWatch& operator=(const LifeWatch&) = delete;
  bool Gone() const { return gone_; }

 private:
  friend class TKepComPort;
  TKepComPort* port_;
  LifeWatch* outer_;
  bool gone_ = false;
};

}  // namespace kep
