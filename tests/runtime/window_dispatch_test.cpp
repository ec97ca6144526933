// The notification window: device events becoming events, the exception
// guard around handlers, deferred closing and releasing, and the component's
// own message pumps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::KepErrorOf;
using test::OwnerCalls;
using test::PumpUntil;

// Pumps through the component's own ProcessMessages until Condition holds,
// which is tested before every pass, so that a pass that destroyed the
// component is the last one.
bool ProcessUntil(TKepComPort* Port, const std::function<bool()>& Condition) {
  // Bounds the wait, so that an event that never arrives makes the caller's expectation fail
  // instead of hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Port->ProcessMessages();
    if (Condition()) return true;
    // Sleeps until a message arrives, but for 5 ms at most, because Condition may also become true
    // without any message for this thread.
    os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 5, os::QS_ALLINPUT);
  }
  return true;
}

class WindowDispatchTest : public test::SimPortTest {
 protected:
  ~WindowDispatchTest() override {
    // A quit request left behind would end the next test's pumping.
    os::MSG msg;
    // PM_REMOVE does two jobs: a leftover quit request fails the test that caused it, and it is
    // taken out of the queue so that the next test starts without it.
    EXPECT_FALSE(os::PeekMessageW(&msg, nullptr, os::WM_QUIT, os::WM_QUIT, os::PM_REMOVE));
  }

  // Opens with line errors reported, and records them.
  void OpenReportingErrors() {
    // The options have to be set before the open, since they decide the event mask given to the
    // device there.
    port->SetPortOptions({EventError});
    port->SetOnError([this](TObject* sender, uint32_t error) {
      EXPECT_EQ(sender, port.get());
      errors.push_back(error);
      // Runs after the error has been recorded, so the hook sees the current error counted in
      // errors, and a hook that throws does not lose the record.
      if (onError) onError();
    });
    OpenPort();
  }

  // Raises a line error and pumps until its OnError has run.
  void RaiseErrorAndPump(os::DWORD flags) {
    // Waiting for growth instead of a fixed count lets a test raise several errors in a row
    // without clearing the list.
    const size_t before = errors.size();
    device.RaiseError(flags);
    EXPECT_TRUE(PumpUntil([&] { return errors.size() > before; }));
  }

  std::vector<uint32_t> errors;
  std::function<void()> onError;  // run inside OnError
};

// A caller error of an application, to see that the guard passes on the object itself.
class ApplicationFault : public EKepComPort {
 public:
  using EKepComPort::EKepComPort;
};

TEST_F(WindowDispatchTest, ModemLineChangesReportTheLineState) {
  struct Step {
    os::DWORD status;
    std::vector<std::string> events;  // what the change reports, CTS before DSR
  };
  // Each row is a complete line status, and its events are the difference from the row before, so
  // the order of the rows matters. The last row also raises the ring line, which must add no
  // event.
  const Step steps[] = {
      {os::MS_CTS_ON | os::MS_DSR_ON, {"CTS on", "DSR on"}},
      {os::MS_DSR_ON, {"CTS off"}},  // CTS turned off while DSR stays on
      {0, {"DSR off"}},
      {os::MS_CTS_ON | os::MS_RING_ON, {"CTS on"}},
  };
  std::vector<std::string> seen;
  port->SetPortOptions({EventCtsDsr});
  port->SetOnCtsChanged([&](TObject* sender, bool state) {
    EXPECT_EQ(sender, port.get());
    seen.push_back(state ? "CTS on" : "CTS off");
  });
  port->SetOnDsrChanged([&](TObject* sender, bool state) {
    EXPECT_EQ(sender, port.get());
    seen.push_back(state ? "DSR on" : "DSR off");
  });
  OpenPort();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    seen.clear();
    device.SetModemStatus(step.status);
    // Waits until enough events have arrived. The comparison that follows then also catches any
    // extra ones delivered in the same pass.
    EXPECT_TRUE(PumpUntil([&] { return seen.size() >= step.events.size(); }));
    EXPECT_EQ(seen, step.events);
  }
}

TEST_F(WindowDispatchTest, LineErrorsReachOnErrorBitForBit) {
  OpenReportingErrors();
  const os::DWORD cases[] = {
      os::CE_RXPARITY,
      os::CE_FRAME | os::CE_OVERRUN,
      os::CE_BREAK | os::CE_TXFULL | os::CE_MODE,
      os::CE_RXOVER | os::CE_IOE,
  };
  for (const os::DWORD flags : cases) {
    SCOPED_TRACE(flags);
    errors.clear();
    RaiseErrorAndPump(flags);
    // Flags raised together arrive in one OnError call with the combined value, not in one call
    // per flag.
    EXPECT_EQ(errors, std::vector<uint32_t>{flags});
  }
}

TEST_F(WindowDispatchTest, LineErrorsWithoutTheOptionAreNotReported) {
  bool sent = false;
  // A handler alone is not enough: EventError is missing from the options here, so the line error
  // must not be reported.
  port->SetOnError([&](TObject*, uint32_t error) { errors.push_back(error); });
  port->SetOnDataSent([&](TObject*) { sent = true; });
  OpenPort();
  device.RaiseError(os::CE_FRAME);
  // The end of a send is reported after the error would have been.
  port->SendChar(u'x');
  EXPECT_TRUE(PumpUntil([&] { return sent; }));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowDispatchTest, HandlerExceptionGoesToOnBGExceptionAndTheNextMessageIsHandled) {
  std::vector<std::string> caught;
  port->SetOnBGException([&](TObject* sender, Exception& e) {
    EXPECT_EQ(sender, port.get());
    // The cast succeeds only if the handler's own exception object arrives. A copy made as a plain
    // Exception would have lost its type.
    EXPECT_NE(dynamic_cast<ApplicationFault*>(&e), nullptr);
    caught.push_back(ToUtf8(e.Message()));
  });
  onError = [&] {
    // The size is 1 only during the first error, so the second one passes through an undisturbed
    // handler and shows that the window still works.
    if (errors.size() == 1) throw ApplicationFault("handler failed");
  };
  OpenReportingErrors();
  RaiseErrorAndPump(os::CE_FRAME);
  EXPECT_EQ(caught, std::vector<std::string>{"handler failed"});
  RaiseErrorAndPump(os::CE_OVERRUN);
  EXPECT_EQ(errors, (std::vector<uint32_t>{os::CE_FRAME, os::CE_OVERRUN}));
  EXPECT_EQ(caught.size(), 1u);
}

TEST_F(WindowDispatchTest, HandlerExceptionWithoutOnBGExceptionIsDiscarded) {
  onError = [] { throw ApplicationFault("nobody listens"); };
  OpenReportingErrors();
  for (const os::DWORD flags : {os::CE_FRAME, os::CE_BREAK}) {
    device.RaiseError(flags);
    // May be taken after the error was raised, because OnError runs on this thread and only while
    // it handles messages.
    const size_t before = errors.size();
    // Pumps through the component's own ProcessMessages, so an exception that got past the guard
    // would surface here.
    EXPECT_NO_THROW(EXPECT_TRUE(ProcessUntil(port.get(), [&] { return errors.size() > before; })));
  }
  EXPECT_EQ(errors, (std::vector<uint32_t>{os::CE_FRAME, os::CE_BREAK}));
}

TEST_F(WindowDispatchTest, ExceptionsInsideOnBGExceptionAreDiscarded) {
  int reports = 0;
  port->SetOnBGException([&](TObject*, Exception&) {
    ++reports;
    // The first report throws an Exception and the second a foreign type, as the guard has to stop
    // both.
    if (reports == 1) throw ApplicationFault("the report failed too");
    throw std::runtime_error("and not an Exception");
  });
  onError = [] { throw ApplicationFault("handler failed"); };
  OpenReportingErrors();
  for (const os::DWORD flags : {os::CE_FRAME, os::CE_BREAK}) {
    device.RaiseError(flags);
    const size_t before = errors.size();
    EXPECT_NO_THROW(EXPECT_TRUE(ProcessUntil(port.get(), [&] { return errors.size() > before; })));
  }
  // One report for each of the two line errors: an exception thrown by the report is not itself
  // reported, which would otherwise go on without end.
  EXPECT_EQ(reports, 2);
}

// C++ exceptions cannot unwind through user32 (an OnDataAvailable that the
// communication thread sends runs inside it): whatever a handler throws stops
// at the window, and what is not an Exception reaches OnBGException wrapped in
// one that keeps its text.
TEST_F(WindowDispatchTest, ThrownObjectsThatAreNoExceptionReachOnBGExceptionWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("foreign"); }, "foreign"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"an int", [] { throw 42; }, "Unknown exception"},
  };
  struct Where {
    const char* name;
    std::function<void()> setUp;  // before the port opens
    std::function<void()> fire;
  };
  std::function<void()> raise;
  // Empties raise before calling it, so one arming throws exactly once. The handlers test raise
  // first because calling an empty std::function would itself throw.
  auto raiseOnce = [&] { std::exchange(raise, nullptr)(); };
  const Where places[] = {
      {"synchronous raw OnDataAvailable",
       [&] {
         port->SetOnDataAvailable([&](TObject*) {
           char byte;
           port->Receive(&byte, 1);
           if (raise) raiseOnce();
         });
       },
       [&] { device.Deliver("x"); }},
      {"synchronous line OnDataAvailable",
       [&] {
         port->SetLineMode(true);
         port->SetOnDataAvailable([&](TObject*) {
           port->ReceiveStr();
           if (raise) raiseOnce();
         });
       },
       [&] { device.Deliver("x\r\n"); }},
      {"OnSendProgress",
       [&] {
         port->SetOnSendProgress([&](TObject*, int32_t) {
           if (raise) raiseOnce();
         });
       },
       [&] { port->SendChar(u'x'); }},
      {"OnError",
       [&] {
         port->SetPortOptions({EventError});
         port->SetOnError([&](TObject*, uint32_t) {
           if (raise) raiseOnce();
         });
       },
       [&] { device.RaiseError(os::CE_FRAME); }},
  };
  for (const Where& place : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + place.name);
      // Every pair of place and case gets a fresh component, so no handler or option of an earlier
      // pair remains. The lambdas above reach it through the port member and therefore see the
      // current one.
      port = std::make_unique<TKepComPort>(nullptr);
      port->SetPort(kPort);
      std::vector<std::string> reported;
      port->SetOnBGException([&](TObject* sender, Exception& e) {
        EXPECT_EQ(sender, port.get());
        reported.push_back(e.what());
      });
      // Has to come before the open, as some of the places choose line mode or the port options.
      place.setUp();
      OpenPort();
      // Armed only now, so that nothing during the open can use up the single throw.
      raise = c.raise;
      place.fire();
      EXPECT_NO_THROW(EXPECT_TRUE(ProcessUntil(port.get(), [&] { return !reported.empty(); })));
      EXPECT_EQ(reported, std::vector<std::string>{c.text});
      // The component goes on working.
      bool again = false;
      port->SetOnDataSent([&](TObject*) { again = true; });
      // A complete send after the exception proves that both the window and the transmission still
      // work. For OnSendProgress the same handler runs again, this time without throwing.
      port->SendChar(u'y');
      EXPECT_TRUE(PumpUntil([&] { return again; }));
      // Destroys the component while reported and again still exist, since its handlers hold
      // references to them.
      port.reset();
    }
  }
}

TEST_F(WindowDispatchTest, CloseDelayedClosesOnceTheHandlerHasReturned) {
  struct Trigger {
    const char* name;
    std::function<void()> fire;
  };
  const Trigger triggers[] = {
      {"posted OnError", [&] { device.RaiseError(os::CE_FRAME); }},
      {"synchronous OnDataAvailable", [&] { device.Deliver("abc"); }},
  };
  for (const Trigger& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    int handled = 0;
    bool openAfterRequest = false;
    const auto closeLater = [&] {
      port->CloseDelayed();
      // The request must only be queued: the port is still open right after it, and the close
      // follows in a later message once the handler has returned.
      openAfterRequest = port->Open();
      ++handled;
    };
    // The handlers are assigned anew in each round because they refer to locals of that round. The
    // port is closed at this point.
    port->SetPortOptions({EventError});
    port->SetOnError([&](TObject*, uint32_t) { closeLater(); });
    port->SetOnDataAvailable([&](TObject*) {
      EXPECT_EQ(port->ReceiveStr(), u"abc");
      closeLater();
    });
    OpenPort();
    trigger.fire();
    EXPECT_TRUE(PumpUntil([&] { return !port->Open(); }));
    // Whichever way the event arrived, posted or sent, the handler must have run exactly once by
    // the time the port is closed.
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(openAfterRequest);
    EXPECT_FALSE(device.IsOpen());
  }
}

TEST_F(WindowDispatchTest, CloseDelayedOnAPortClosedMeanwhileDoesNothing) {
  OpenPort();
  port->CloseDelayed();
  // Overtakes the queued request. When its message is handled afterwards it finds a closed port
  // and must make no device call.
  port->SetOpen(false);
  device.ClearCalls();
  port->ProcessMessages();
  EXPECT_FALSE(port->Open());
  EXPECT_EQ(device.CallCount(), 0u);
}

// Tells when the component is destroyed.
class ObservedPort : public TKepComPort {
 public:
  ObservedPort(TComponent* owner, bool& destroyed) : TKepComPort(owner), destroyed_(destroyed) {}
  // The body runs before the base destructor, so the flag turns true while the device may still be
  // open. A check of the device has to wait until the whole destruction is over.
  ~ObservedPort() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

TEST_F(WindowDispatchTest, ReleaseInsideOnDataAvailableDestroysTheComponentAfterTheHandler) {
  TComponent owner(nullptr);
  bool destroyed = false;
  // Starts as true so that the check below fails if the handler never runs.
  bool destroyedInHandler = true;
  // A bare pointer, because the component belongs to owner. After Release has taken effect it
  // dangles, and owner must no longer count the component.
  auto* observed = new ObservedPort(&owner, destroyed);
  observed->SetPort(kPort);
  observed->SetOnDataAvailable([&](TObject*) {
    EXPECT_EQ(observed->ReceiveStr(), u"bye");
    observed->Release();
    // Release must only schedule the destruction: the component is still in use by this handler,
    // as the call on the next line shows.
    destroyedInHandler = destroyed;
    EXPECT_TRUE(observed->Open());
  });
  observed->SetOpen(true);
  device.Deliver("bye");
  // The condition is tested again after each pass and before the pointer is used, so the pass that
  // destroys the component is the last to touch it.
  EXPECT_TRUE(ProcessUntil(observed, [&] { return destroyed; }));
  EXPECT_FALSE(destroyedInHandler);
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_FALSE(device.IsOpen());
}

// In raw mode the communication thread sends the event and waits for the handler to return, so
// SetOpen(false) raises and the port stays open. With an RxTimeout the event is posted and no
// thread waits, so the same call closes the port inside the handler.
TEST_F(WindowDispatchTest, ClosingInsideOnDataAvailableIsRefusedOnlyWhenTheThreadWaits) {
  struct Case {
    const char* name;
    int32_t rxTimeout;  // timeout mode announces with a posted message
    const char* refusal;
  };
  const Case cases[] = {
      {"raw, sent synchronously", 0,
       "Cannot close the port inside a synchronous OnDataAvailable: use CloseDelayed"},
      {"timeout mode, posted", 20, "<nothing raised>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    bool openInHandler = false;
    port->SetRxTimeout(c.rxTimeout);
    port->SetOnDataAvailable([&](TObject*) {
      EXPECT_EQ(port->ReceiveStr(), u"x");
      refusal = KepErrorOf([&] { port->SetOpen(false); });
      openInHandler = port->Open();
    });
    OpenPort();
    device.Deliver("x");
    EXPECT_TRUE(PumpUntil([&] { return !refusal.empty(); }));
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(openInHandler, c.rxTimeout == 0);
    // Needed for the raw case, whose port is still open. In the other case the port is already
    // closed and this does nothing.
    port->SetOpen(false);
    EXPECT_FALSE(device.IsOpen());
  }
}

TEST_F(WindowDispatchTest, ProcessMessageOnAnEmptyQueueReturnsFalse) {
  // Empties the queue first, so that the false result below does not depend on what the set-up
  // left behind.
  port->ProcessMessages();
  EXPECT_FALSE(port->ProcessMessage());
  EXPECT_FALSE(port->Terminated());
}

TEST_F(WindowDispatchTest, ProcessMessageThatRemovesTheQuitDispatchesNothing) {
  OpenPort();
  // Posted as an ordinary message, the quit keeps its place ahead of the close request.
  // PostQuitMessage would deliver it only after the posted messages.
  os::PostThreadMessageW(os::GetCurrentThreadId(), os::WM_QUIT, 0, 0);
  port->CloseDelayed();
  // Each call takes one message. This one takes the quit, sets Terminated and returns true, while
  // the close request stays queued and the port stays open until the next call.
  EXPECT_TRUE(port->ProcessMessage());
  EXPECT_TRUE(port->Terminated());
  EXPECT_TRUE(port->Open());
  EXPECT_TRUE(port->ProcessMessage());
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(port->ProcessMessage());
  EXPECT_TRUE(port->Terminated());

  // A quit request (which waits behind posted messages) ends the same way.
  TKepComPort other(nullptr);
  os::PostQuitMessage(3);
  EXPECT_TRUE(other.ProcessMessage());
  EXPECT_TRUE(other.Terminated());
  EXPECT_FALSE(other.ProcessMessage());
}

TEST_F(WindowDispatchTest, ProcessMessagesGoesOnAfterTheQuitUntilTheQueueIsEmpty) {
  OpenPort();
  os::PostThreadMessageW(os::GetCurrentThreadId(), os::WM_QUIT, 0, 0);
  port->CloseDelayed();
  // Unlike a loop that ends at the quit, this drains the queue, so the close request waiting
  // behind the quit is carried out in the same call.
  port->ProcessMessages();
  EXPECT_TRUE(port->Terminated());
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(port->ProcessMessage());
}

TEST_F(WindowDispatchTest, MessageLoopReturnsAfterAQuitPostedBefore) {
  OpenPort();
  port->CloseDelayed();
  // This quit is held back until the queue has no posted messages, so the close requested before
  // it is handled before MessageLoop returns.
  os::PostQuitMessage(0);
  port->MessageLoop();
  EXPECT_TRUE(port->Terminated());
  EXPECT_FALSE(port->Open());
}

TEST_F(WindowDispatchTest, MessageLoopWaitsForAQuitPostedByAHandler) {
  onError = [] { os::PostQuitMessage(0); };
  OpenReportingErrors();
  // The error comes from another thread because MessageLoop blocks this one. It does not matter
  // which is first: an error raised before the loop starts waits in the queue.
  std::thread farEnd([&] { device.RaiseError(os::CE_FRAME); });
  port->MessageLoop();
  farEnd.join();
  EXPECT_TRUE(port->Terminated());
  EXPECT_EQ(errors, std::vector<uint32_t>{os::CE_FRAME});
  EXPECT_FALSE(port->ProcessMessage());
  EXPECT_TRUE(port->Terminated());
}

os::LRESULT KEP_WINAPI RefuseCreation(os::HWND wnd, os::UINT msg, os::WPARAM wParam,
                                      os::LPARAM lParam) {
  // Answering WM_NCCREATE with FALSE makes the creation of the window fail. All other messages get
  // the default handling.
  if (msg == os::WM_NCCREATE) return os::FALSE;
  return os::DefWindowProcW(wnd, msg, wParam, lParam);
}

// In a child process: the window class, once registered, stays for the process.
TEST(PortWindowAllocationTest, ConstructorRaisesWhenNoWindowCanBeMade) {
  // This style starts the test program afresh for the child instead of only forking it, so no
  // window class registered by an earlier test is present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registering the component's class name first makes its window use the refusing procedure. The
  // exit code tells the outcomes apart: 2 if the registration failed, 1 if the constructor raised
  // nothing, 0 if it raised EOutOfResources.
  EXPECT_EXIT(
      {
        os::WNDCLASSW refusing{};
        refusing.lpfnWndProc = RefuseCreation;
        refusing.cbWndExtra = sizeof(os::LONG_PTR);
        refusing.hInstance = os::GetModuleInstance();
        refusing.lpszClassName = u"KEPPORT_WindowClass";
        if (os::RegisterClassW(&refusing) == 0) std::exit(2);
        try {
          TKepComPort port(nullptr);
        } catch (const EOutOfResources&) {
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kep
