// Calls from a thread that is not the component's owner: every member that
// must run on the owner thread refuses them with EKepComPort and changes
// nothing; CloseDelayed and Release work from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "component_fixture.h"
#include "kep/os.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using test::KepErrorOf;
using test::PumpUntil;

// Calls a port from a short-lived second thread while the test thread, which created the port,
// stays its owner and does all the pumping.
class OwnerThreadTest : public test::SimPortTest {
 protected:
  // The text Call raises on another thread.
  static std::string ErrorOnAnotherThread(const std::function<void()>& Call) {
    // The join comes before the return, so the captured references stay valid while the thread
    // runs and its write to error is finished before error is read. KepErrorOf has to run inside
    // the lambda, because an exception leaving a thread function ends the process.
    std::string error;
    std::thread([&] { error = KepErrorOf(Call); }).join();
    return error;
  }
};

TEST_F(OwnerThreadTest, MembersThatMustRunOnTheOwnerThreadRefuseOtherThreads) {
  // A member to refuse: the name its error text must start with, and a call to it. SendChar and
  // SendStr are listed as "Send" because that is the name their errors carry.
  struct Case {
    const char* member;
    std::function<void(TKepComPort&)> call;
  };
  // Fetched on the owner thread, so that only the flow control setter itself runs on the other
  // thread and the error can come from nothing else.
  TFlowCtrl* flow = port->FlowCtrl();
  // The values differ from the settings checked after the loop, so a setter that took effect would
  // show: 115200 against 9600, 16 against 8192, 50 against 0.
  const Case cases[] = {
      {"SetOpen", [](TKepComPort& p) { p.SetOpen(false); }},
      {"SetBaudRate", [](TKepComPort& p) { p.SetBaudRate(115200); }},
      {"SetByteSize", [](TKepComPort& p) { p.SetByteSize(7); }},
      {"SetParity", [](TKepComPort& p) { p.SetParity(ptEven); }},
      {"SetStopBits", [](TKepComPort& p) { p.SetStopBits(sbTwo); }},
      {"SetRxBuffer", [](TKepComPort& p) { p.SetRxBuffer(4096); }},
      {"SetTxBuffer", [](TKepComPort& p) { p.SetTxBuffer(16); }},
      {"SetFlowCtrl", [](TKepComPort& p) { p.SetFlowCtrl(nullptr); }},
      {"FlowCtrl.SetXonOff", [flow](TKepComPort&) { flow->SetXonOff(true); }},
      {"FlowCtrl.SetRxRtsControl", [flow](TKepComPort&) { flow->SetRxRtsControl(rtsHandshake); }},
      {"SetLineEnd", [](TKepComPort& p) { p.SetLineEnd("\n"); }},
      {"SetLineMode", [](TKepComPort& p) { p.SetLineMode(true); }},
      {"SetPort", [](TKepComPort& p) { p.SetPort(3); }},
      {"SetPortOptions", [](TKepComPort& p) { p.SetPortOptions({EventError}); }},
      {"SetRxTimeout", [](TKepComPort& p) { p.SetRxTimeout(50); }},
      {"SetRxThresholdAmount", [](TKepComPort& p) { p.SetRxThresholdAmount(4); }},
      {"SetRxThresholdUse", [](TKepComPort& p) { p.SetRxThresholdUse(true); }},
      {"SetVersion", [](TKepComPort& p) { p.SetVersion(u"2"); }},
      {"SetOnDataAvailable", [](TKepComPort& p) { p.SetOnDataAvailable(nullptr); }},
      {"SetOnBGException", [](TKepComPort& p) { p.SetOnBGException(nullptr); }},
      {"SetOnDataSent", [](TKepComPort& p) { p.SetOnDataSent(nullptr); }},
      {"SetOnCtsChanged", [](TKepComPort& p) { p.SetOnCtsChanged(nullptr); }},
      {"SetOnDsrChanged", [](TKepComPort& p) { p.SetOnDsrChanged(nullptr); }},
      {"SetOnError", [](TKepComPort& p) { p.SetOnError(nullptr); }},
      {"SetOnSendProgress", [](TKepComPort& p) { p.SetOnSendProgress(nullptr); }},
      {"Accessible", [](TKepComPort& p) { p.Accessible(); }},
      {"ClearTxBuf", [](TKepComPort& p) { p.ClearTxBuf(); }},
      {"CommFunction", [](TKepComPort& p) { p.CommFunction(os::SETBREAK); }},
      {"GetFreeOutBuf", [](TKepComPort& p) { p.GetFreeOutBuf(); }},
      {"PortOpen", [](TKepComPort& p) { p.PortOpen(); }},
      {"PortClose", [](TKepComPort& p) { p.PortClose(); }},
      {"PurgeRx", [](TKepComPort& p) { p.PurgeRx(); }},
      {"PurgeTx", [](TKepComPort& p) { p.PurgeTx(); }},
      {"Send", [](TKepComPort& p) { p.Send("x", 1); }},
      {"Send", [](TKepComPort& p) { p.SendChar(u'x'); }},
      {"Send", [](TKepComPort& p) { p.SendStr(u"x"); }},
      {"Receive", [](TKepComPort& p) {
         char byte;
         p.Receive(&byte, 1);
       }},
      {"ReceiveStr", [](TKepComPort& p) { p.ReceiveStr(); }},
      {"ProcessMessage", [](TKepComPort& p) { p.ProcessMessage(); }},
      {"ProcessMessages", [](TKepComPort& p) { p.ProcessMessages(); }},
      {"MessageLoop", [](TKepComPort& p) { p.MessageLoop(); }},
  };
  std::string received;
  // The SetOnDataAvailable row passes null. Had that taken effect, this handler would be gone and
  // the last check would never see its data.
  port->SetOnDataAvailable([&](TObject*) { received += ToUtf8(port->ReceiveStr()); });
  OpenPort();
  // All rows share one open port and nothing is reset between them, so a change that slipped
  // through is left for the checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The whole text is compared, which tells a refusal because of the thread from an EKepComPort
    // raised for another reason.
    EXPECT_EQ(ErrorOnAnotherThread([&] { c.call(*port); }),
              std::string(c.member) +
                  ": called on a thread other than the one that created the component");
  }
  // Nothing was changed: the settings are the constructor's, and the port
  // carries data as before.
  EXPECT_TRUE(port->Open());
  EXPECT_EQ(port->Baudrate(), 9600);
  EXPECT_EQ(port->TxBuffer(), 8192u);
  EXPECT_EQ(port->LineEnd(), "\r\n");
  EXPECT_FALSE(port->LineMode());
  EXPECT_EQ(port->RxTimeout(), 0);
  EXPECT_FALSE(port->FlowCtrl()->XonXoff());
  EXPECT_EQ(port->FlowCtrl()->Flags(), 4113);
  EXPECT_EQ(port->Port(), kPort);
  EXPECT_TRUE(port->OnDataAvailable());
  // The three refused send calls must not have put a byte on the line.
  EXPECT_TRUE(device.TakeOutput().empty());
  device.Deliver("still here");
  EXPECT_TRUE(PumpUntil([&] { return received == "still here"; })) << received;
}

// The race of the issue: a mode setter on another thread while data flows.
TEST_F(OwnerThreadTest, AModeSetterFromAnotherThreadWhileDataFlowsIsRefused) {
  // A plain size_t is enough here, since the handler runs on the owner thread during pumping. The
  // refusal count is atomic because the other thread writes it while this one reads it.
  size_t received = 0;
  port->SetOnDataAvailable([&](TObject*) { received += port->ReceiveStr().size(); });
  OpenPort();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread other([&] {
    // The timeout runs from 1 to 50 and starts over (50 % 50 + 1 = 1). It is never 0, so a value
    // that got through would differ from the 0 expected at the end.
    for (int32_t timeout = 1; !stop.load(); timeout = timeout % 50 + 1) {
      try {
        port->SetRxTimeout(timeout);
      } catch (const EKepComPort&) {
        ++refused;
      }
    }
  });
  for (int i = 0; i < 200; ++i) device.Deliver("data");
  // 200 deliveries of 4 bytes make 800. The wait also asks for a refusal, since all the data could
  // arrive before the other thread has made its first call.
  EXPECT_TRUE(PumpUntil([&] { return received == 800 && refused.load() > 0; })) << received;
  // The loop ends only through this flag, so it must be set before the join. No ASSERT may return
  // earlier either: destroying a thread that is still joinable terminates the process.
  stop = true;
  other.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(port->RxTimeout(), 0);
}

TEST_F(OwnerThreadTest, CloseDelayedAndReleaseWorkFromAnyThread) {
  OpenPort();
  // The join shows only that the call returned. The port closes later, while the owner thread
  // pumps.
  std::thread([&] { port->CloseDelayed(); }).join();
  EXPECT_TRUE(PumpUntil([&] { return !port->Open(); }));
  EXPECT_FALSE(device.IsOpen());

  // Opened again so that the destruction can be seen from outside: the device closes with the
  // component, which must not be touched after Release.
  port->SetOpen(true);
  // The smart pointer gives up ownership here, otherwise the component would be deleted a second
  // time when the fixture is torn down.
  TKepComPort* released = port.release();
  std::thread([&] { released->Release(); }).join();
  // Destroyed on the owner thread once its message is dispatched.
  EXPECT_TRUE(PumpUntil([&] { return !device.IsOpen(); }));
}

// A destructor cannot raise: one called on another thread stops the process
// at once, saying why, rather than racing the owner thread.
TEST(OwnerThreadDeathTest, DestroyingOnAnotherThreadStopsWithTheReason) {
  // This style runs the test afresh in a new process instead of carrying on from a fork, which
  // matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* port = new TKepComPort(nullptr);
        std::thread([port] { delete port; }).join();
      },
      "TKepComPort destroyed on a thread other than the one that created it: destroy it there, or "
      "call Release, which may be called from any thread");
}

}  // namespace
}  // namespace kep
