// Internal declarations shared by the run-time unit's files, and the state
// of the component and of its communication thread, which the public header
// only names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

// One device write in flight: its own overlapped record and its own copy of
// the bytes, both valid until the write has ended.
struct TxWrite {
  os::OVERLAPPED Overlapped{};
  std::vector<uint8_t> Bytes;
  bool Discarded = false;  // purged: its bytes are not sent again
};

struct TxWrites {
  std::vector<std::unique_ptr<TxWrite>> InFlight;  // oldest first
  std::vector<std::unique_ptr<TxWrite>> Spare;     // reused, so steady sending allocates nothing
  // The bytes of the writes in flight that are not discarded: what a
  // requeue may put back in front of the transmit buffer.
  uint64_t Unsent = 0;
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
  // Bytes wait in the device for room in the receive buffer (under FRxLock);
  // FResumeEvent wakes the thread to read them once there is room.
  bool FRxHeldBack = false;
  os::UniqueHandle FResumeEvent;
  // Line errors that a ClearCommError outside an error event took from the
  // device (an arrival's or a resumed read's sample on this thread,
  // GetFreeOutBuf on the owner's): reported with the next EV_ERR or EV_BREAK,
  // which the device raises for them, and not lost to that sample.
  std::atomic<uint32_t> FUnreportedErrors{0};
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
  std::unique_ptr<TKepTxBuffer> FTxBuf = std::make_unique<TKepTxBuffer>();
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
