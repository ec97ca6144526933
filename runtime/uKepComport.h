// kepcomport run-time unit: an event-driven serial port component.
//
// TKepComPort opens one serial port by number ("\\.\COMn"), configures it,
// sends data of any length asynchronously in chunks, receives on a background
// thread and announces received data on the thread that created it, in one of
// four receive modes:
//   raw        every arrival is announced with the bytes queued in the device;
//   line       LineMode: one complete line (up to and including LineEnd) at a time;
//   threshold  RxThresholdUse: portions of exactly RxThresholdAmount bytes;
//   timeout    RxTimeout > 0: everything, once the line was quiet that long.
//
// Thread safety. A component belongs to the thread that created it (the owner
// thread), which must pump messages: run a message loop, or call
// ProcessMessages / MessageLoop. Every public member must be called on that
// thread, and every event runs there. The members that change the component
// or its port (the setters, FlowCtrl's setters included, Send*, Receive*, the
// purges, Accessible, PortOpen, PortClose, CommFunction, GetFreeOutBuf and
// the message pumps) check it, and raise EKepComPort "<member>: called on a
// thread other than the one that created the component" elsewhere, changing
// nothing; the getters are not checked. Destroying the component on another
// thread stops the process with that reason (a destructor cannot raise).
// Callable from any thread: CloseDelayed and Release (they post a message to
// the owner thread), and the getters LineEnd, LineMode, RxThresholdUse,
// RxThresholdAmount and RxTimeout. The component's own communication thread
// never calls application code. Different components may live on different
// threads.
//
// Errors. Caller errors raise EKepComPort with a fixed text ("Port not open",
// "Value can not be negatieve", "Invalid value"); a failed open raises it with
// "Cannot open port '\\.\COMn'", the device path where it is another, and
// the reason ("Cannot open port '\\.\COM3' (/dev/ttyUSB0): permission denied
// (the device belongs to group dialout)"), the failure's code left in
// kep::os::GetLastError.
// Whatever an event handler throws while the component dispatches a message
// goes to OnBGException (a thrown object that is not an Exception wrapped in
// one that keeps its text), or is discarded when that is unassigned: nothing
// unwinds through the window procedure.
//
// Lifetime. A handler may destroy the component (delete, or Release for
// after the handler); nothing of it is touched once the handler returns.
//
// Port numbers on POSIX: port n is the device in the environment variable
// KEP_COM<n> when set, else the path set with kep::os::SetPortPath, else a
// simulated device (kep/sim.h), else the default table (see the README).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kep/classes.h"
#include "kep/os_types.h"
#include "kep/port_description.h"
#include "kep/sysutils.h"

namespace kep {

// ---- shared types -------------------------------------------------------------

enum TKepPortOptions { EventCtsDsr, EventError, DontUseInternalBuffer };
using TPortOptions = TSet<TKepPortOptions>;

enum TStopBits { sbOne, sbOne_5, sbTwo };
enum TParity { ptNone, ptOdd, ptEven, ptMark, ptSpace };
enum TDtrControl { dtrDisable, dtrEnable, dtrHandshake };
enum TRtsControl { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TPortLineEvent = std::function<void(TObject* Sender, bool State)>;
using TPortErrEvent = std::function<void(TObject* Sender, uint32_t Error)>;
// E is valid only for the duration of the call.
using TPortExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;
using TPortSendProgressEvent = std::function<void(TObject* Sender, int32_t Count)>;
using TDelayData = std::function<void(TObject* Sender, uint8_t* Data, int32_t Len)>;

// Caller errors of the component.
class KEP_API EKepComPort : public Exception {
 public:
  using Exception::Exception;
};

// Private messages of the notification window (LParam always 0).
inline constexpr uint32_t WM_PORTCLOSE = 0x0401;
inline constexpr uint32_t WM_PORTRELEASE = 0x0402;
inline constexpr uint32_t WM_DATAAVAILABLE = 0x0403;
inline constexpr uint32_t WM_DATASENT = 0x0404;
inline constexpr uint32_t WM_CTSCHANGED = 0x0405;
inline constexpr uint32_t WM_DSRCHANGED = 0x0406;
inline constexpr uint32_t WM_PORTERROR = 0x0407;
inline constexpr uint32_t WM_RESETTIMEOUTTIMER = 0x0408;

class TKepComPort;
class TKepCommThread;

// ---- byte buffers -------------------------------------------------------------

// One contiguous heap block with a read and a write position. Appends go to the
// write position, consumption happens at the read position, and both return
// to 0 when the buffer is drained. Before the block grows, the unread bytes
// move to its start, so that a buffer that is never drained grows only by
// what it holds, not by everything that passed through it. No ring, no
// shrinking.
class KEP_API TKepCustomBuffer : public TObject {
 public:
  // The most a block holds: what the Integer positions address.
  static constexpr uint32_t MaxCapacity = INT32_MAX;

  ~TKepCustomBuffer() override;
  // Enlarges the block by exactly Count bytes, keeping its contents. Raises
  // EOutOfMemory (buffer unchanged) when the memory cannot be had or the
  // block would pass MaxCapacity.
  void Grow(uint32_t Count);

  const uint8_t* Data() const { return FData; }
  uint32_t Capacity() const { return FCapacity; }
  int32_t ReadPtr() const { return FReadPtr; }
  int32_t WritePtr() const { return FWritePtr; }

 protected:
  // Moves the unread bytes to the start of the block; returns how far.
  int32_t Compact();

  uint8_t* FData = nullptr;
  uint32_t FCapacity = 0;
  // What the block really holds: Grow reserves ahead geometrically, so that
  // growing by every read costs amortised O(1); Capacity stays exact.
  uint32_t FReserved = 0;
  int32_t FReadPtr = 0;
  int32_t FWritePtr = 0;

  friend class TKepComPort;
  friend class TKepCommThread;
};

// The receive buffer of one open period.
class KEP_API TKepCommBuffer : public TKepCustomBuffer {
 public:
  int32_t LineEndPtr() const { return FLineEndPtr; }

 protected:
  int32_t FLineEndPtr = 0;

  friend class TKepComPort;
  friend class TKepCommThread;
};

// A transmit buffer in one contiguous block, chunks read out in place. The
// component itself keeps what waits to be sent in blocks that its writes are
// issued from, which this block could not be: it moves as it grows.
class KEP_API TKepTxBuffer : public TKepCustomBuffer {
 public:
  // Releases the block.
  void Clear();
  // Forgets the contents, keeps the block.
  void Empty();
  // Appends Len bytes (nothing when Len <= 0), growing by the exact shortfall.
  // Raises EOutOfMemory (buffer unchanged) when memory runs out or Count
  // would pass MaxCapacity.
  void Write(const void* Data, int32_t Len);
  // Puts Len bytes back in front of the unread ones (nothing when Len <= 0);
  // fails as Write does.
  void Prepend(const void* Data, int32_t Len);
  // Hands out up to Len bytes in place: Data points into the block, Len is
  // lowered to what is available. False (arguments untouched) when empty or Len < 1.
  bool Read(const uint8_t*& Data, int32_t& Len);
  int32_t Count() const { return FCount; }

 private:
  int32_t FCount = 0;
};

// ---- window timer -------------------------------------------------------------

// One window timer (id 1) on a window its owner supplies: while Enabled and
// Interval > 0, WM_TIMER reaches Handle every Interval milliseconds. Every
// effective change restarts the countdown. Owner thread only.
class KEP_API TKepTimer : public TObject {
 public:
  ~TKepTimer() override;
  bool Enabled() const { return FEnabled; }
  // Raises EOutOfResources "TKepTimer: No timers available" when no timer can be started.
  void SetEnabled(bool Value);
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t Value);
  os::HWND Handle() const { return FHandle; }
  void SetHandle(os::HWND Value) { FHandle = Value; }

 private:
  void UpdateTimer();

  uint32_t FInterval = 0;
  os::HWND FHandle = nullptr;
  bool FEnabled = false;
};

// ---- flow control -------------------------------------------------------------

// Hardware and software flow control of one component, kept as the 32-bit DCB
// flags word (4113 after construction). Setters: owner thread only (checked as
// "FlowCtrl.<setter>"); getters not checked, the owner thread's too. A change
// reaches an open port at once, also while designing; a change the device
// refuses raises EKepComPort "Invalid value" and changes nothing (the
// component and the device keep the old flags).
class KEP_API TFlowCtrl : public TPersistent {
 public:
  explicit TFlowCtrl(TKepComPort* ComPort);

  // The DCB flags word as it is written to the device.
  int32_t Flags() const { return FFlags; }

  // fDsrSensitivity; the DTR and RTS line modes (fDtrControl, fRtsControl);
  // fTXContinueOnXoff; CTS and DSR output holds (fOutxCtsFlow,
  // fOutxDsrFlow); XON/XOFF in both directions (fOutX and fInX).

  bool RxDsrSensivity() const { return FRxDsrSensivity; }
  void SetRxDsrSensivity(bool Value);
  TDtrControl RxDtrControl() const { return FRxDtrControl; }
  void SetRxDtrControl(TDtrControl Value);
  TRtsControl RxRtsControl() const { return FRxRtsControl; }
  void SetRxRtsControl(TRtsControl Value);
  bool TxContinueXoff() const { return FTxContinueXoff; }
  void SetTxContinueXoff(bool Value);
  bool TxCtsFlow() const { return FTxCtsFlow; }
  void SetTxCtsFlow(bool Value);
  bool TxDsrFlow() const { return FTxDsrFlow; }
  void SetTxDsrFlow(bool Value);
  bool XonXoff() const { return FXonOff; }
  void SetXonOff(bool Value);

 private:
  void SetFlag(uint32_t Mask, bool On);
  void SetField(uint32_t Mask, uint32_t Code);
  void ChangeFlags(int32_t Flags);
  bool ChangeCommState();

  int32_t FFlags;
  TKepComPort* FComPort;
  TDtrControl FRxDtrControl;
  TRtsControl FRxRtsControl;
  bool FRxDsrSensivity = false;
  bool FTxContinueXoff = false;
  bool FTxCtsFlow = false;
  bool FTxDsrFlow = false;
  bool FXonOff = false;
};

// ---- communication thread -----------------------------------------------------

// Watches an open port: one wait on the close event and an overlapped device
// event wait. It reaches the component only through messages to its window.
// The component makes one at each open and frees it at the close.
class KEP_API TKepCommThread : public TThread {
 public:
  // Makes the thread (suspended when CreateSuspended) and its events; raises
  // EOutOfResources, holding nothing, when an event cannot be had.
  explicit TKepCommThread(bool CreateSuspended);
  ~TKepCommThread() override;

  // Views of handles that the thread owns and closes as it ends: valid
  // until the thread has ended.
  os::HANDLE ComHandle = nullptr;   // the open device
  os::HANDLE CloseEvent = nullptr;  // signalled by the component to stop the thread
  os::HANDLE WriteEvent = nullptr;  // the component's writes' event, set as each ends

 protected:
  void Execute() override;

 private:
  friend class TKepComPort;

  bool StartUp();
  // The thread's report of StartUp: 0, or the error that ended it.
  os::DWORD WaitStartedUp();
  void PortEvent();
  void InternalReceive(std::unique_lock<std::mutex>& Held);
  void HandOver(uint32_t Kind);
  void DeliverRaw();
  void DeliverAfterModeSwitch();
  bool ReadIntoBuffer(uint32_t Count, uint32_t& Read);
  void ReceiveQueued(uint32_t Queued, std::unique_lock<std::mutex>& Held);
  bool RoomToResume() const;
  void ResumeWhenRoom();
  void ResumeReading();
  void DeliverLines();
  void DeliverPortions();
  bool CountPortion(const TKepCommBuffer& Buffer, int32_t Amount);
  bool Notify();
  bool CheckLineEnd(const uint8_t* P, const std::string& LineEnd) const;
  bool ScanForLineEnd(TKepCommBuffer& Buffer, const std::string& LineEnd) const;
  void ScanLineEnds(TKepCommBuffer& Buffer, const std::string& LineEnd, std::vector<int32_t>& Ends) const;
  void Compact(TKepCommBuffer& Buffer);
  void ReportDeviceLost();

  TKepComPort* FKepComPort = nullptr;
  std::atomic<uint32_t> FRxCount{0};
  // Freed with the thread, or earlier by the component (an abandoned thread
  // frees itself without it).
  std::unique_ptr<TKepCommBuffer> FRcvBuffer;
  // The rest of its state (KepComPortPrivate.h).
  struct TState;
  std::unique_ptr<TState> F;
};

// ---- the component ------------------------------------------------------------

class KEP_API TKepComPort : public TComponent {
 public:
  explicit TKepComPort(TComponent* AOwner);
  ~TKepComPort() override;

  // ---- published properties ----
  // Setters: owner thread only (checked). Getters: not checked, and the
  // owner thread's too, except LineEnd, LineMode, RxThresholdUse,
  // RxThresholdAmount and RxTimeout, which any thread may read.
  // The line settings (Baudrate, ByteSize, Parity, StopBits, RxBuffer's flow
  // limits) reach an open port at once; one that the device refuses raises
  // EKepComPort "Invalid value" and the old value stays, on the device and in
  // the component. Opening with one fails as any open failure does. While
  // designing, the setters only store.
  int32_t Baudrate() const;
  void SetBaudRate(int32_t Value);
  uint8_t ByteSize() const;
  void SetByteSize(uint8_t Value);
  // The flow control settings, owned by the component; its setters reach an
  // open port at once, as the line settings do.
  TFlowCtrl* FlowCtrl() const;
  // Copies the settings of Value (not owned; null does nothing) into this
  // component's FlowCtrl, one setter at a time, each raising as it does.
  void SetFlowCtrl(TFlowCtrl* Value);
  // The bytes that end a line in line mode (CR LF after construction); an
  // empty one makes everything unread one line.
  std::string LineEnd() const;
  void SetLineEnd(const std::string& Value);
  // The four receive modes exclude each other: switching one on switches the
  // others off (RxTimeout to 0). On an open port the switch happens at once
  // and loses no byte nor hands one out twice; switching a buffered mode off
  // announces what it held with OnDataAvailable (posted). A line or portion
  // taken in part is announced again with its rest; a handler that takes
  // nothing ends the repetition until the next arrival.
  bool LineMode() const;
  void SetLineMode(bool Value);
  TParity Parity() const;
  void SetParity(TParity Value);
  // The port number (opens "\\.\COMn"); a change takes effect at the next
  // open.
  int32_t Port() const;
  void SetPort(int32_t Value);
  // Which line events reach the application (EventCtsDsr: OnCtsChanged and
  // OnDsrChanged; EventError: OnError); a change takes effect at the next open.
  TPortOptions PortOptions() const;
  void SetPortOptions(TPortOptions Value);
  // The device's input queue size asked for at open; a change on an open
  // port moves only its flow limits (XOFF at 3/4, XON at 1/2) at once.
  uint32_t RxBuffer() const;
  void SetRxBuffer(uint32_t Value);
  // Timeout mode's quiet time in milliseconds; 0 switches the mode off.
  // Raises EKepComPort "Value can not be negatieve" for Value < 0.
  int32_t RxTimeout() const;
  void SetRxTimeout(int32_t Value);
  // Threshold mode's portion size (below 1: everything unread as one
  // portion); it switches no mode.
  int32_t RxThresholdAmount() const;
  void SetRxThresholdAmount(int32_t Value);
  bool RxThresholdUse() const;
  void SetRxThresholdUse(bool Value);
  TStopBits StopBits() const;
  void SetStopBits(TStopBits Value);
  // The device's output queue size asked for at open, and the largest chunk
  // of one device write.
  // 1 to 2147483647; other values raise EKepComPort "Invalid value".
  uint32_t TxBuffer() const;
  void SetTxBuffer(uint32_t Value);
  std::u16string Version() const;
  // Discards Value: Version always reads "1.17".
  void SetVersion(const std::u16string& Value);

  // ---- events (owner thread) ----
  // Each runs on the owner thread from its message loop; what it throws goes
  // to OnBGException (see above). OnDataAvailable: bytes are announced
  // (RxCount). OnDataSent: every byte handed to Send has gone to the device.
  // OnCtsChanged, OnDsrChanged: a line changed (EventCtsDsr). OnError: the
  // device's line error flags (CE_*; EventError), also those a GetFreeOutBuf
  // sample took; CE_BREAK for a break, CE_IOE once when the device is lost or
  // a write fails. OnSendProgress: a chunk's write ended (an exception in it
  // does not stop the transfer).
  const TPortExceptionEvent& OnBGException() const;
  void SetOnBGException(TPortExceptionEvent Handler);
  const TNotifyEvent& OnDataAvailable() const;
  void SetOnDataAvailable(TNotifyEvent Handler);
  const TNotifyEvent& OnDataSent() const;
  void SetOnDataSent(TNotifyEvent Handler);
  const TPortLineEvent& OnCtsChanged() const;
  void SetOnCtsChanged(TPortLineEvent Handler);
  const TPortLineEvent& OnDsrChanged() const;
  void SetOnDsrChanged(TPortLineEvent Handler);
  const TPortErrEvent& OnError() const;
  void SetOnError(TPortErrEvent Handler);
  const TPortSendProgressEvent& OnSendProgress() const;
  void SetOnSendProgress(TPortSendProgressEvent Handler);

  // ---- public properties ----
  bool Open() const;
  // Opens (raises EKepComPort "Cannot open port '\\.\COMn' (path): reason" on
  // failure, the port staying closed) or closes the port. Closing delivers
  // what a buffered mode held with a last OnDataAvailable first (an exception
  // from it is raised once the port has closed); inside a synchronous
  // OnDataAvailable it raises EKepComPort (use CloseDelayed). A transfer
  // interrupted by closing resumes at the next open (PurgeTx or ClearTxBuf
  // drop it).
  void SetOpen(bool Value);
  // Announced bytes not yet taken by Receive; 0 while closed.
  uint32_t RxCount() const { return GetRxCount(); }
  bool Terminated() const;

  // ---- methods ----
  // True when the port can be opened (trial open and close; what waits to
  // be sent stays queued) or is open. Raises nothing for a port that fails.
  bool Accessible();
  // Discards the bytes waiting in the transmit buffer and releases its memory;
  // writes already in the device go on.
  void ClearTxBuf();
  // EscapeCommFunction with the Windows escape code (SETXOFF 1 .. CLRBREAK 9);
  // nothing on a closed port. A code the device refuses is ignored.
  void CommFunction(uint32_t Value);
  // KepEnumPorts into PortList.
  void GetAvailablePorts(TStrings* PortList);
  // TxBuffer minus the bytes in the device's output queue; TxBuffer while
  // closed. It samples the device (ClearCommError), which clears the device's
  // error flags: the errors it takes are kept and still reach OnError with
  // the device's next error event.
  int32_t GetFreeOutBuf();
  // SetOpen(true) that returns false instead of raising an open failure.
  bool PortOpen();
  // SetOpen(false); true when the port was open.
  bool PortClose();
  // Discards the device's input queue; what a buffered mode holds stays.
  // Nothing on a closed port.
  void PurgeRx();
  // Discards all outgoing data, in the device and waiting, and ends the
  // transfer without an event.
  void PurgeTx();
  // Accepts Len bytes for sending and returns Len (0 for Len <= 0 or a null
  // Buffer). Raises "Port not open" on a closed port, and "Cannot send: more
  // than 2147483647 bytes would wait to be sent" (nothing accepted) when the
  // bytes waiting, the writes in flight included, would pass
  // TKepCustomBuffer::MaxCapacity. Never blocks.
  uint32_t Send(const void* Buffer, int32_t Len);
  // Sends the low 8 bits of Chr.
  void SendChar(char16_t Chr);
  // Sends one byte per character, the low 8 bits of each; raises as Send does.
  // Send, SendChar and SendStr start the transfer at once when none runs;
  // each chunk (at most TxBuffer bytes) is one device write with its own copy.
  void SendStr(const std::u16string& Tx);
  // Copies at most Len and at most RxCount announced bytes into Buffer and
  // returns how many; 0 on a closed port.
  uint32_t Receive(void* Buffer, int32_t Len);
  // Takes all RxCount announced bytes, one character (code 0 to 255) per byte.
  std::u16string ReceiveStr();
  // Closes the port once the running event handler has returned. Any thread.
  void CloseDelayed();
  // Destroys the component on its owner thread once the running event
  // handler has returned. Any thread.
  void Release();
  // The message pumps (owner thread): handle one waiting message of the
  // calling thread; false when none waited.
  bool ProcessMessage();
  // Handles waiting messages until none is left.
  void ProcessMessages();
  // Handles messages until WM_QUIT; then Terminated is true.
  void MessageLoop();

 private:
  friend class TFlowCtrl;
  friend class TKepCommThread;
  friend struct TKepComPortWindow;
  friend class LifeWatch;

  void OpenPort();
  std::exception_ptr ClosePort();
  void LeaveThreadToEnd();
  void ChangeDcb(const std::function<void(os::DCB&)>& Change);
  void AlignReceiveState();
  void SwitchReceiveMode(const std::function<void()>& Store);
  void StartTransfer();
  void RequeueInterruptedWrites();
  void CheckRoomToSend(uint64_t Len);
  void ReleaseCompletedWrites();
  bool PumpMessage(bool Wait);
  void WndProc(TMessage& Message);
  void Dispatch(TMessage& Message);
  void DeliverHandOver(uint32_t Kind);
  // False when the handler destroyed the component.
  bool NotifyDataAvailable();
  void ReportBGException(Exception& E);
  void WMTimer(TMessage& Message);
  void WMResetTimeoutTimer();
  void ArmTimeoutTimer(bool Expired);
  void InternalDataSent(TMessage& Message);
  void InternalSend(const uint8_t* Data, int32_t Count);
  void WriteNewestChunk();
  void AnswerChunkTakenAtOnce();
  bool SampleOutQueue(os::DWORD& Queued);
  void ReportWriteFailure(uint32_t Written);
  void StopAfterFailedWrite();
  uint32_t GetRxCount() const;
  bool BufferedMode() const;
  std::shared_ptr<const std::string> LineEndSnapshot() const;
  os::HANDLE ComHandle() const;
  // Raises EKepComPort naming Member unless called on the owner thread.
  void CheckOwnerThread(const char16_t* Member) const;

  // Its state (KepComPortPrivate.h).
  struct TState;
  std::unique_ptr<TState> F;
};

// ---- port enumeration ---------------------------------------------------------

// Appends the decimal number of every present port (free, in use, or not
// open to this process), ascending. Both functions try a plain, exclusive
// open of each port and close it again: the driver sees it, and on a tty
// DTR and RTS may rise and fall. KepDescribePorts looks without opening.
KEP_API void KepEnumPorts(TStrings* PortList);
// Appends the decimal number of every port that can be opened now, ascending.
KEP_API void KepEnumAccessiblePorts(TStrings* PortList);

// What the system knows of a present port, learnt without opening it: the
// port, its device path, its state (psFree, psBusy with the holding process
// where it can be found, psNoPermission, psUnknown where the system tells it
// only to an open: Windows), the group owning the device node,
// friendly name, hardware id, USB vendor and product ids, manufacturer,
// product, serial number, driver, and other paths of the device
// (/dev/serial/by-id names). See kep::os::PortDescription.
using TKepPortInfo = os::PortDescription;
using TKepPortState = os::PortState;
using os::psBusy;
using os::psFree;
using os::psNoPermission;
using os::psUnknown;
// Every present port, ascending, up to the platform's highest number (as
// KepEnumPorts), described by the system without opening it, so no line of
// any port changes.
// Any thread may call it.
KEP_API std::vector<TKepPortInfo> KepDescribePorts();

// ---- transmission delay simulator ---------------------------------------------

struct TDataRec {
  TObject* Sender;
  uint8_t* Data;  // a copy of the block followed by one 0 byte
  int32_t Len;
  int32_t Size;   // capacity of Data
};
using PDataRec = TDataRec*;

// Queued blocks, oldest first; records are recycled, never shrunk.
class KEP_API TDelayQueue : public TObject {
 public:
  TDelayQueue();
  ~TDelayQueue() override;
  // Queues a copy of Len bytes at Data (Len >= 0). Raises EOutOfMemory when
  // the copy cannot be had; the queue is unchanged then.
  void Push(TObject* Sender, const uint8_t* Data, int32_t Len);
  // Takes the oldest queued record (null when none is queued). It stays owned
  // by the queue and intact, and Push does not reuse it, until it is handed
  // back with Recycle.
  PDataRec Pop();
  // Makes a record returned by Pop available to Push again.
  void Recycle(PDataRec Rec);
  int32_t Count() const;

 private:
  std::unique_ptr<TList> BusyList;
  std::unique_ptr<TList> FreeList;
  std::unique_ptr<TList> PoppedList;  // returned by Pop, not yet recycled
};

// Paces data blocks: a block handed to Send reaches OnSend at once when no
// delay runs, else after the delays of the blocks before it; each block starts
// a delay of Len * Baudrate / 10000 + DelayTime milliseconds. Receive hands its
// block to OnReceive at once and restarts the delay with DelayTime alone.
// Owner thread only; the thread must pump messages.
//
// The delay is computed in 64 bits and clamped to 0 .. 2147483647 ms, so no
// Len, Baudrate or DelayTime (negative ones included) can make it wrap or
// stall: a delay of 0 ms, and every delay while DelayTime is 0, ends at the
// next message the thread dispatches. Send and Receive refuse a negative Len,
// and a null Data with Len > 0, with EKepComPort "Invalid value". A queued
// block reaches OnSend as a copy followed by one 0 byte, which stays intact
// until the handler returns, also when the handler sends more blocks; an
// exception from OnSend still starts the next delay before it leaves.
class KEP_API TKepDelay : public TObject {
 public:
  TKepDelay();
  ~TKepDelay() override;
  void Send(TObject* Sender, uint8_t* Data, int32_t Len);
  void Receive(TObject* Sender, uint8_t* Data, int32_t Len);

  int32_t Baudrate() const { return FBaudrate; }
  void SetBaudrate(int32_t Value) { FBaudrate = Value; }
  int32_t DelayTime() const { return FDelayTime; }
  void SetDelayTime(int32_t Value) { FDelayTime = Value; }
  const TDelayData& OnSend() const { return FOnSend; }
  void SetOnSend(TDelayData Handler) { FOnSend = std::move(Handler); }
  const TDelayData& OnReceive() const { return FOnReceive; }
  void SetOnReceive(TDelayData Handler) { FOnReceive = std::move(Handler); }
  int32_t QueueCount() const;
  // True from the start of a delay until a timer expiry finds the queue empty.
  bool Delaying() const { return FTimerRunning; }
  // The length of the delay last started, in milliseconds.
  uint32_t Interval() const;

 private:
  void TriggerSend(TObject* Sender, uint8_t* Data, int32_t Len);
  void TriggerReceive(TObject* Sender, uint8_t* Data, int32_t Len);
  void UpdateTimer(int32_t Len);
  void StopTimer();
  void WMTimer(TMessage& Message);
  void WndProc(TMessage& Message);

  std::unique_ptr<TDelayQueue> FQueue;
  os::HWND FHandle = nullptr;
  std::unique_ptr<TKepTimer> FTimer;
  TDelayData FOnSend;
  TDelayData FOnReceive;
  int32_t FDelayTime = 0;
  bool FTimerRunning = false;
  int32_t FBaudrate = 9600;
};

}  // namespace kep
