// The component's settings, opening and closing, and live reconfiguration.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "KepComPortPrivate.h"
#include "kep/unique_handle.h"

namespace kep {

namespace {

// Device event mask for the options: data and transmit-empty always.
os::DWORD EventMaskFor(TPortOptions Options) {
  os::DWORD mask = os::EV_RXCHAR | os::EV_TXEMPTY;
  if (Options.Contains(EventCtsDsr)) mask |= os::EV_CTS | os::EV_DSR;
  // A break is a line error to the application too, but a driver reports one
  // that comes without a framing error as EV_BREAK alone.
  if (Options.Contains(EventError)) mask |= os::EV_ERR | os::EV_BREAK;
  return mask;
}

// Drops Message from the queue of Wnd. The quit request matches every filter:
// it is put back for the loop that asked for it.
void DropQueued(os::HWND Wnd, os::UINT Message) {
  os::MSG msg;
  while (os::PeekMessageW(&msg, Wnd, Message, Message, os::PM_REMOVE)) {
    if (msg.message == os::WM_QUIT) {
      os::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
  }
}

// The device path for a message: control characters (a newline in a path)
// would break the message's line, so they show as '?'.
std::u16string PrintablePath(const std::string& Path) {
  std::u16string text = FromUtf8(Path);
  for (char16_t& c : text)
    if (c < u' ' || c == 0x7F) c = u'?';
  return text;
}

// The text for the open of port Port, named Name, that has just failed (the
// device, or its first settings): the device path where it is another name,
// and the system's reason.
std::u16string OpenFailure(int32_t Port, const std::u16string& Name) {
  const os::DWORD error = os::GetLastError();
  std::u16string text = u"Cannot open port '" + Name + u"'";
  const std::string path = os::PortPath(Port);
  if (!path.empty() && FromUtf8(path) != Name) text += u" (" + PrintablePath(path) + u")";
  return text + u": " + FromUtf8(os::DescribeOpenError(Port, error));
}

// For misuse that a destructor finds and cannot raise: stopping at once with
// the reason beats a hang or a corrupted heap later.
[[noreturn]] void FailFast(const char* Why) {
  std::fprintf(stderr, "kepcomport: %s\n", Why);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

TKepComPort::TKepComPort(TComponent* AOwner)
    : TComponent(AOwner), F(std::make_unique<TState>()) {
  F->FHandle = AllocatePortWindow(this);
  // A component without its window would never hear from its port.
  if (!F->FHandle) throw EOutOfResources("TKepComPort: cannot create the notification window");
  F->FFlowCtrl = std::make_unique<TFlowCtrl>(this);
}

TKepComPort::~TKepComPort() {
  // A destructor cannot raise: destroying the component anywhere but on its
  // owner thread would race that thread's use of it.
  if (os::GetCurrentThreadId() != F->FOwnerThread)
    FailFast("TKepComPort destroyed on a thread other than the one that created it: destroy it "
             "there, or call Release, which may be called from any thread");
  for (LifeWatch* watch = F->FWatches; watch; watch = watch->outer_) watch->gone_ = true;
  F->FDestroying = true;
  if (F->FOpen) {
    // Inside a synchronous hand-over the thread waits for the handler that
    // is running this destructor: it cannot be waited for.
    if (F->FSyncDepth > 0)
      LeaveThreadToEnd();
    else
      (void)ClosePort();  // Ignored: destroying, it runs no last delivery that could raise
    F->FOpen = false;
  }
  F->FTimeoutTimer.reset();
  F->FFlowCtrl.reset();
  // Ignored: a destructor has no one to tell that the window stayed.
  (void)DeallocatePortWindow(F->FHandle);
}

void TKepComPort::CheckOwnerThread(const char16_t* Member) const {
  // A compare with an id that never changes: cheap enough for every call.
  if (os::GetCurrentThreadId() != F->FOwnerThread)
    throw EKepComPort(std::u16string(Member) +
                      u": called on a thread other than the one that created the component");
}

os::HANDLE TKepComPort::ComHandle() const { return F->FCommThread ? F->FCommThread->ComHandle : nullptr; }

void TKepComPort::OpenPort() {
  const std::u16string name = u"\\\\.\\COM" + IntToStr(F->FPort);
  const os::HANDLE handle = os::CreateFileW(name.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                                            nullptr, os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED,
                                            nullptr);
  if (handle == os::INVALID_HANDLE_VALUE) throw EKepComPort(OpenFailure(F->FPort, name));
  // Closed on the error paths until the thread takes it.
  os::UniqueHandle device(handle);

  // A device that refuses the line settings is not open: the settings would
  // not be what the fields say.
  os::DCB dcb{};
  // Ignored: every setting is filled in below and SetCommState is checked.
  (void)os::GetCommState(handle, &dcb);
  dcb.BaudRate = static_cast<os::DWORD>(F->FBaudrate);
  dcb.Flags = static_cast<os::DWORD>(F->FFlowCtrl->Flags());
  dcb.XonLim = static_cast<os::WORD>(F->FXOnLimit);
  dcb.XoffLim = static_cast<os::WORD>(F->FXOffLimit);
  dcb.ByteSize = F->FByteSize;
  dcb.Parity = static_cast<os::BYTE>(F->FParity);
  dcb.StopBits = static_cast<os::BYTE>(F->FStopbits);
  // Ignored: the queue sizes are a wish a driver may round or keep its own.
  (void)os::SetupComm(handle, F->FRxBuffer, F->FTxBuffer);
  if (!os::SetCommState(handle, &dcb)) throw EKepComPort(OpenFailure(F->FPort, name));
  // A device that cannot report the events asked for would never be heard from.
  if (!os::SetCommMask(handle, EventMaskFor(F->FPortOptions)))
    throw EKepComPort(OpenFailure(F->FPort, name));

  auto thread = std::make_unique<TKepCommThread>(true);
  thread->FKepComPort = this;
  thread->F->FDevice = std::move(device);
  thread->ComHandle = handle;
  thread->FRcvBuffer = std::make_unique<TKepCommBuffer>();
  F->FDrainBuffer = false;
  F->FTimeoutEarly = false;
  F->FCommThread = std::move(thread);
  try {
    F->FCommThread->Resume();
  } catch (...) {
    // A thread that did not start has taken nothing: the port stays closed,
    // and the device and the buffer go with the thread.
    F->FCommThread.reset();
    throw;
  }
  if (const os::DWORD error = F->FCommThread->WaitStartedUp(); error != 0) {
    F->FCommThread->WaitFor();
    F->FCommThread.reset();
    os::SetLastError(error);
    throw EKepComPort(OpenFailure(F->FPort, name));
  }
}

// Destroyed inside a synchronous hand-over: the thread ends by itself once
// the handler has returned, touching nothing of the component, and frees
// itself. It keeps the writes in flight until it has closed the device, as
// the device may complete them until then.
void TKepComPort::LeaveThreadToEnd() {
  TKepCommThread* thread = F->FCommThread.release();
  thread->FRcvBuffer.reset();
  thread->F->FKeptUntilEnd = std::shared_ptr<TxWrites>(std::move(F->FTxWrites));
  thread->SetFreeOnTerminate(true);
  thread->Terminate();
  thread->F->FAbandoned.store(true, std::memory_order_release);
  (void)os::SetEvent(thread->CloseEvent);  // Ignored: the thread's own event, valid
}

// A handler run here may destroy the component (the last delivery, or a
// notification served while the thread is waited for): the destructor has
// then closed the port or left the thread to end, and nothing more is done.
std::exception_ptr TKepComPort::ClosePort() {
  F->FClosing = true;
  TKepCommThread* thread = F->FCommThread.get();
  const LifeWatch watch(this);
  // An exception from the last delivery must not keep the port open: it is
  // passed on once the port has closed.
  std::exception_ptr handlerError;
  if (!F->FDestroying && BufferedMode() && thread->FRxCount.load() > 0 && F->FOnDataAvailable) {
    try {
      F->FOnDataAvailable(this);
    } catch (...) {
      handlerError = std::current_exception();
    }
    if (watch.Gone()) return handlerError;
  }
  (void)os::SetEvent(thread->CloseEvent);  // Ignored: the thread's own event, valid
  // The thread may be blocked in a synchronous notification to this thread's
  // window: keep serving sent messages until it has ended.
  const os::HANDLE ended = thread->Handle();
  while (os::MsgWaitForMultipleObjects(1, &ended, os::FALSE, os::INFINITE, os::QS_SENDMESSAGE) ==
         os::WAIT_OBJECT_0 + 1) {
    os::MSG msg;
    // Ignored: the look only serves the sent messages; none need be queued.
    (void)os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_NOREMOVE);
    if (watch.Gone()) return handlerError;
  }
  thread->WaitFor();
  thread->FRcvBuffer.reset();
  F->FCommThread.reset();
  // Transmit-empty reports the thread left behind speak of writes that have
  // ended or are requeued below; after a reopen they would be taken for
  // reports of the new writes and start a second write beside the first.
  DropQueued(F->FHandle, WM_DATASENT);
  // The device handle is closed now, so every write has ended.
  RequeueInterruptedWrites();
  F->FSending = false;
  F->FClosing = false;
  return handlerError;
}

void TKepComPort::SetOpen(bool Value) {
  CheckOwnerThread(u"SetOpen");
  if (Value == F->FOpen) return;
  if (Value) {
    OpenPort();
    F->FOpen = true;
    if (!F->FProbing) StartTransfer();
    return;
  }
  if (F->FClosing) return;  // a handler of the last notification closing again
  if (F->FSyncDepth > 0)
    throw EKepComPort(
        u"Cannot close the port inside a synchronous OnDataAvailable: use CloseDelayed");
  const LifeWatch watch(this);
  const std::exception_ptr handlerError = ClosePort();
  if (!watch.Gone()) F->FOpen = false;
  if (handlerError) std::rethrow_exception(handlerError);
}

void TKepComPort::ChangeDcb(const std::function<void(os::DCB&)>& Change) {
  if (ComponentState().Contains(csDesigning) || !F->FOpen) return;
  const os::HANDLE handle = ComHandle();
  os::DCB dcb{};
  // Ignored: SetCommState, checked below, refuses what a failed read left.
  (void)os::GetCommState(handle, &dcb);
  Change(dcb);
  // A setting the device does not take is an error, and the setter keeps
  // the old value: the device still has it.
  if (!os::SetCommState(handle, &dcb)) throw EKepComPort(u"Invalid value");
}

void TKepComPort::SetBaudRate(int32_t Value) {
  CheckOwnerThread(u"SetBaudRate");
  if (Value == F->FBaudrate) return;
  ChangeDcb([Value](os::DCB& dcb) { dcb.BaudRate = static_cast<os::DWORD>(Value); });
  F->FBaudrate = Value;
}

void TKepComPort::SetByteSize(uint8_t Value) {
  CheckOwnerThread(u"SetByteSize");
  if (Value == F->FByteSize) return;
  ChangeDcb([Value](os::DCB& dcb) { dcb.ByteSize = Value; });
  F->FByteSize = Value;
}

void TKepComPort::SetParity(TParity Value) {
  CheckOwnerThread(u"SetParity");
  if (Value == F->FParity) return;
  ChangeDcb([Value](os::DCB& dcb) { dcb.Parity = static_cast<os::BYTE>(Value); });
  F->FParity = Value;
}

void TKepComPort::SetStopBits(TStopBits Value) {
  CheckOwnerThread(u"SetStopBits");
  if (Value == F->FStopbits) return;
  ChangeDcb([Value](os::DCB& dcb) { dcb.StopBits = static_cast<os::BYTE>(Value); });
  F->FStopbits = Value;
}

void TKepComPort::SetRxBuffer(uint32_t Value) {
  CheckOwnerThread(u"SetRxBuffer");
  if (Value == F->FRxBuffer) return;
  const uint32_t xoffLimit = (Value / 4) * 3;
  const uint32_t xonLimit = Value / 2;
  ChangeDcb([&](os::DCB& dcb) {
    dcb.XoffLim = static_cast<os::WORD>(xoffLimit);
    dcb.XonLim = static_cast<os::WORD>(xonLimit);
  });
  F->FRxBuffer = Value;
  F->FXOffLimit = xoffLimit;
  F->FXOnLimit = xonLimit;
}

void TKepComPort::SetTxBuffer(uint32_t Value) {
  CheckOwnerThread(u"SetTxBuffer");
  // A chunk is at most TxBuffer bytes: 0 would never advance and values above
  // the signed range would turn negative as a chunk size.
  if (Value < 1 || Value > 2147483647u) throw EKepComPort(u"Invalid value");
  F->FTxBuffer = Value;
}

void TKepComPort::SetVersion(const std::u16string&) { CheckOwnerThread(u"SetVersion"); }

void TKepComPort::SetFlowCtrl(TFlowCtrl* Value) {
  CheckOwnerThread(u"SetFlowCtrl");
  if (!Value || Value == F->FFlowCtrl.get()) return;
  F->FFlowCtrl->SetRxDsrSensivity(Value->RxDsrSensivity());
  F->FFlowCtrl->SetRxDtrControl(Value->RxDtrControl());
  F->FFlowCtrl->SetRxRtsControl(Value->RxRtsControl());
  F->FFlowCtrl->SetTxContinueXoff(Value->TxContinueXoff());
  F->FFlowCtrl->SetTxCtsFlow(Value->TxCtsFlow());
  F->FFlowCtrl->SetTxDsrFlow(Value->TxDsrFlow());
  F->FFlowCtrl->SetXonOff(Value->XonXoff());
}

std::shared_ptr<const std::string> TKepComPort::LineEndSnapshot() const {
  std::lock_guard lock(F->FLineEndLock);
  return F->FLineEnd;
}

std::string TKepComPort::LineEnd() const { return *LineEndSnapshot(); }

void TKepComPort::SetLineEnd(const std::string& Value) {
  CheckOwnerThread(u"SetLineEnd");
  auto lineEnd = std::make_shared<const std::string>(Value);
  std::lock_guard lock(F->FLineEndLock);
  F->FLineEnd = std::move(lineEnd);
  F->FLineEndChanges.fetch_add(1);
}

void TKepComPort::SetOnDataAvailable(TNotifyEvent Handler) {
  CheckOwnerThread(u"SetOnDataAvailable");
  F->FOnDataAvailable = std::move(Handler);
  F->FHasOnDataAvailable.store(static_cast<bool>(F->FOnDataAvailable), std::memory_order_release);
}

bool TKepComPort::Accessible() {
  CheckOwnerThread(u"Accessible");
  if (F->FOpen) return true;
  // A trial open must not send what an interrupted transfer left waiting.
  F->FProbing = true;
  const LifeWatch watch(this);  // the last delivery of the close may destroy it
  bool opened = true;
  try {
    SetOpen(true);
    SetOpen(false);
  } catch (const Exception&) {
    opened = false;
  }
  if (!watch.Gone()) F->FProbing = false;
  return opened;
}

bool TKepComPort::PortOpen() {
  CheckOwnerThread(u"PortOpen");
  try {
    SetOpen(true);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TKepComPort::PortClose() {
  CheckOwnerThread(u"PortClose");
  const bool wasOpen = F->FOpen;
  SetOpen(false);
  return wasOpen;
}

void TKepComPort::CommFunction(uint32_t Value) {
  CheckOwnerThread(u"CommFunction");
  if (!F->FOpen) return;
  // Ignored: CommFunction reports nothing (a code the device refuses does nothing).
  (void)os::EscapeCommFunction(ComHandle(), Value);
}

void TKepComPort::GetAvailablePorts(TStrings* PortList) { KepEnumPorts(PortList); }

}  // namespace kep
