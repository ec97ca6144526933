// The notification window: how messages from the communication thread, the
// timeout timer and deferred requests become events on the owner thread.
#include <mutex>

#include "KepComPortPrivate.h"

namespace kep {

// Lets the window procedure reach the component's private dispatcher.
struct TKepComPortWindow {
  static void Dispatch(TKepComPort* Port, TMessage& Message) { Port->WndProc(Message); }
};

namespace {

constexpr char16_t kClassName[] = u"KEPPORT_WindowClass";

os::LRESULT KEP_WINAPI PortWindowProc(os::HWND Wnd, os::UINT Msg, os::WPARAM WParam,
                                      os::LPARAM LParam) {
  auto* object = reinterpret_cast<TObject*>(os::GetWindowLongPtrW(Wnd, 0));
  auto* port = dynamic_cast<TKepComPort*>(object);
  // Messages that arrive while the window is being created find slot 0 empty.
  if (!port) return os::DefWindowProcW(Wnd, Msg, WParam, LParam);
  TMessage message{Msg, static_cast<uint32_t>(WParam), static_cast<int32_t>(LParam), 0};
  try {
    TKepComPortWindow::Dispatch(port, message);
  } catch (...) {
    // C++ exceptions cannot unwind through user32. WndProc reports all it
    // can; what is left (no memory for the report) ends here.
  }
  return message.Result;
}

// The slot holds a pointer, so it is pointer-sized rather than 32 bits.
const os::WNDCLASSW PortWindowClass = {0,       PortWindowProc, 0,       sizeof(os::LONG_PTR),
                                       nullptr, nullptr,        nullptr, nullptr,
                                       nullptr, kClassName};

std::mutex classLock;

}  // namespace

os::HWND AllocatePortWindow(TKepComPort* Port) {
  const os::HINSTANCE instance = os::GetModuleInstance();
  {
    std::lock_guard lock(classLock);
    os::WNDCLASSW found{};
    if (!os::GetClassInfoW(instance, kClassName, &found)) {
      os::WNDCLASSW windowClass = PortWindowClass;
      windowClass.hInstance = instance;
      if (os::RegisterClassW(&windowClass) == 0) return nullptr;
    }
  }
  // Creating a window must not change the thread's floating-point settings.
  const os::WORD controlWord = os::Get8087CW();
  const os::HWND wnd = os::CreateWindowExW(os::WS_EX_TOOLWINDOW, kClassName, u"", os::WS_POPUP, 0, 0,
                                           0, 0, nullptr, nullptr, instance, nullptr);
  os::Set8087CW(controlWord);
  // Ignored: slot 0 exists, the class reserves it.
  if (wnd && Port)
    (void)os::SetWindowLongPtrW(wnd, 0, reinterpret_cast<os::LONG_PTR>(static_cast<TObject*>(Port)));
  return wnd;
}

bool DeallocatePortWindow(os::HWND Wnd) { return os::DestroyWindow(Wnd) != os::FALSE; }

// Catches everything a handler raises: a message sent from the
// communication thread is handled inside user32, which C++ exceptions cannot
// unwind through.
void TKepComPort::WndProc(TMessage& Message) {
  const LifeWatch watch(this);
  try {
    Dispatch(Message);
  } catch (...) {
    // A handler that destroyed the component left nobody to report to.
    if (watch.Gone()) return;
    HandleCurrentException([this](Exception& E) { ReportBGException(E); });
  }
}

void TKepComPort::ReportBGException(Exception& E) {
  if (!F->FOnBGException) return;
  try {
    F->FOnBGException(this, E);
  } catch (...) {
    // A failing exception handler has nowhere left to report to.
  }
}

// Each announcement of a hand-over is guarded on its own, as a message of
// its own would be.
bool TKepComPort::NotifyDataAvailable() {
  const LifeWatch watch(this);
  try {
    F->FOnDataAvailable(this);
  } catch (...) {
    if (watch.Gone()) return false;
    HandleCurrentException([this](Exception& E) { ReportBGException(E); });
  }
  return !watch.Gone();
}

// Runs the delivery loop of a hand-over while the communication thread
// waits in it; the port cannot be closed meanwhile.
void TKepComPort::DeliverHandOver(uint32_t Kind) {
  const LifeWatch watch(this);
  ++F->FSyncDepth;
  struct Leave {
    TKepComPort* port;
    const LifeWatch& watch;
    ~Leave() {
      if (!watch.Gone()) --port->F->FSyncDepth;
    }
  } leave{this, watch};
  TKepCommThread& thread = *F->FCommThread;
  if (Kind == kDeliverRaw)
    thread.DeliverRaw();
  else if (LineMode())
    thread.DeliverLines();
  else if (RxThresholdUse())
    thread.DeliverPortions();
}

void TKepComPort::Dispatch(TMessage& Message) {
  switch (Message.Msg) {
    case os::WM_TIMER:
      WMTimer(Message);
      break;
    case WM_PORTCLOSE:
      SetOpen(false);
      break;
    case WM_PORTRELEASE:
      delete this;
      return;
    case WM_DATAAVAILABLE:
      if (Message.WParam == kDeliverRaw || Message.WParam == kDeliverBuffered)
        Message.Result = static_cast<int32_t>(kHandedOver);
      // A hand-over that the destructor serves while it waits for the thread
      // announces nothing: what the handler uses may be gone already (members
      // declared after the component are destroyed before it).
      if (!F->FOnDataAvailable || F->FDestroying) break;
      if ((Message.WParam == kDeliverRaw || Message.WParam == kDeliverBuffered) && F->FCommThread)
        DeliverHandOver(Message.WParam);
      else
        F->FOnDataAvailable(this);
      break;
    case WM_DATASENT:
      InternalDataSent(Message);
      break;
    case WM_CTSCHANGED:
      if (F->FOnCtsChanged) F->FOnCtsChanged(this, (Message.WParam & os::MS_CTS_ON) != 0);
      break;
    case WM_DSRCHANGED:
      if (F->FOnDsrChanged) F->FOnDsrChanged(this, (Message.WParam & os::MS_DSR_ON) != 0);
      break;
    case WM_PORTERROR:
      if (F->FOnError) F->FOnError(this, Message.WParam);
      break;
    case WM_RESETTIMEOUTTIMER:
      WMResetTimeoutTimer();
      break;
    default:
      Message.Result = static_cast<int32_t>(
          os::DefWindowProcW(F->FHandle, Message.Msg, Message.WParam, Message.LParam));
  }
}

// Ignored: a post fails only on a full queue; these report nothing.
void TKepComPort::CloseDelayed() { (void)os::PostMessageW(F->FHandle, WM_PORTCLOSE, 0, 0); }

void TKepComPort::Release() { (void)os::PostMessageW(F->FHandle, WM_PORTRELEASE, 0, 0); }

// Dispatching may destroy this component (WM_PORTRELEASE, or a handler
// deleting it): nothing of it is touched after DispatchMessageW then.
bool TKepComPort::PumpMessage(bool Wait) {
  os::MSG msg;
  if (Wait) {
    if (os::GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      F->FTerminated = true;
      return false;
    }
  } else if (!os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_REMOVE)) {
    return false;
  } else if (msg.message == os::WM_QUIT) {
    F->FTerminated = true;
    return true;
  }
  const LifeWatch watch(this);
  (void)os::TranslateMessage(&msg);  // Ignored: it says only whether it made a character message
  os::DispatchMessageW(&msg);
  return !watch.Gone();
}

bool TKepComPort::ProcessMessage() {
  CheckOwnerThread(u"ProcessMessage");
  const LifeWatch watch(this);
  return PumpMessage(false) || watch.Gone();
}

void TKepComPort::ProcessMessages() {
  CheckOwnerThread(u"ProcessMessages");
  while (PumpMessage(false)) {
  }
}

void TKepComPort::MessageLoop() {
  CheckOwnerThread(u"MessageLoop");
  while (PumpMessage(true)) {
  }
}

}  // namespace kep
