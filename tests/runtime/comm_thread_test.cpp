// The communication thread on a simulated device: the report at start, raw
// delivery, the order of data and transmit-empty, line errors, closing, and
// a device that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "cpu_time.h"
#include "pump.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::CallsOf;
using test::OtherThreadsCpuWhilePumping;
using test::PumpFor;
using test::PumpUntil;

// What the component told the application.
struct Heard {
  std::vector<bool> cts;
  std::vector<bool> dsr;
  std::vector<uint32_t> errors;
};

class CommThreadTest : public test::SimPortTest {
 protected:
  CommThreadTest() {
    port->SetOnCtsChanged([this](TObject*, bool State) { heard.cts.push_back(State); });
    port->SetOnDsrChanged([this](TObject*, bool State) { heard.dsr.push_back(State); });
    port->SetOnError([this](TObject*, uint32_t Error) { heard.errors.push_back(Error); });
  }

  // Raw-mode handler: notes RxCount at each notification and takes up to
  // Take bytes (everything when Take is 0).
  void ReadEachTime(int32_t Take) {
    port->SetOnDataAvailable([this, Take](TObject*) {
      announced.push_back(port->RxCount());
      std::string bytes(Take > 0 ? static_cast<size_t>(Take) : port->RxCount(), '\0');
      bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
      received += bytes;
    });
  }

  Heard heard;
  std::vector<uint32_t> announced;
  std::string received;
};

// ---- the report at start -----------------------------------------------------

struct StartCase {
  const char* name;
  os::DWORD modemStatus;
  TPortOptions options;
  std::vector<bool> cts;
  std::vector<bool> dsr;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartReportTest : public CommThreadTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartReportTest, ReportsEveryLineThatIsOnOnceWhateverTheOptions) {
  const StartCase& c = GetParam();
  device.SetModemStatus(c.modemStatus);
  port->SetPortOptions(c.options);
  OpenPort();
  // The report is posted before the first wait is armed, which OpenPort waited for.
  port->ProcessMessages();
  EXPECT_EQ(heard.cts, c.cts);
  EXPECT_EQ(heard.dsr, c.dsr);
  EXPECT_TRUE(heard.errors.empty());
  // Any line on at start makes an event handling pass, which clears the
  // device's error state; with every line off there is none.
  EXPECT_EQ(device.CallCount("ClearCommError"), c.modemStatus != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StartReportTest,
    ::testing::Values(
        StartCase{"CtsOnly", os::MS_CTS_ON, {}, {true}, {}},
        StartCase{"CtsOnlyWithLineEvents", os::MS_CTS_ON, {EventCtsDsr}, {true}, {}},
        StartCase{"DsrOnly", os::MS_DSR_ON, {EventError}, {}, {true}},
        StartCase{"CtsAndDsr", os::MS_CTS_ON | os::MS_DSR_ON, {EventCtsDsr}, {true}, {true}},
        StartCase{"NoLine", 0, {EventCtsDsr, EventError}, {}, {}},
        StartCase{"RingOnly", os::MS_RING_ON, {EventCtsDsr}, {}, {}},
        StartCase{"RlsdOnly", os::MS_RLSD_ON, {}, {}, {}},
        StartCase{"RingRlsdAndCts", os::MS_RING_ON | os::MS_RLSD_ON | os::MS_CTS_ON, {}, {true}, {}}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });

TEST_F(CommThreadTest, LineChangesAfterStartNeedEventCtsDsr) {
  OpenPort();
  device.SetModemStatus(os::MS_CTS_ON | os::MS_DSR_ON);
  device.Deliver("x");  // an event the port does watch, to know the line changes were seen
  ASSERT_TRUE(PumpUntil([&] { return device.CallCount("PurgeComm") > 0; }));
  port->ProcessMessages();
  EXPECT_TRUE(heard.cts.empty());
  EXPECT_TRUE(heard.dsr.empty());

  port->SetOpen(false);
  port->SetPortOptions({EventCtsDsr});
  device.SetModemStatus(0);
  device.ClearCalls();  // so that OpenPort waits for the new thread's first wait
  OpenPort();
  // The state passed on with a change is the line's level after the change.
  const std::vector<os::DWORD> changes = {os::MS_DSR_ON, os::MS_DSR_ON | os::MS_CTS_ON, 0};
  for (const os::DWORD status : changes) {
    const size_t heardBefore = heard.cts.size() + heard.dsr.size();
    device.SetModemStatus(status);
    ASSERT_TRUE(PumpUntil([&] { return heard.cts.size() + heard.dsr.size() > heardBefore; }));
  }
  PumpFor(20ms);
  EXPECT_EQ(heard.dsr, (std::vector<bool>{true, false}));
  EXPECT_EQ(heard.cts, (std::vector<bool>{true, false}));
}

// ---- raw delivery ------------------------------------------------------------

TEST_F(CommThreadTest, DataWithoutAHandlerIsPurgedAtTheDevice) {
  OpenPort();
  device.Deliver("discarded");
  ASSERT_TRUE(PumpUntil([&] { return !CallsOf(device, "PurgeComm").empty(); }));
  const auto purges = CallsOf(device, "PurgeComm");
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].arg1, 10u);  // PURGE_RXABORT | PURGE_RXCLEAR
  EXPECT_EQ(device.InQueue(), 0u);
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(device.CallCount("ReadFile"), 0u);
}

TEST_F(CommThreadTest, RawNotificationRepeatsUntilEverythingIsTaken) {
  ReadEachTime(3);
  OpenPort();
  device.Deliver("0123456789");
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 10; }));
  EXPECT_EQ(announced, (std::vector<uint32_t>{10, 7, 4, 1}));
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(port->RxCount(), 0u);
  PumpFor(30ms);
  EXPECT_EQ(announced.size(), 4u);
}

TEST_F(CommThreadTest, UnassigningTheHandlerEndsTheLoopAndLeavesTheRestInTheDevice) {
  port->SetOnDataAvailable([this](TObject*) {
    announced.push_back(port->RxCount());
    char bytes[3];
    received.append(bytes, port->Receive(bytes, 3));
    port->SetOnDataAvailable(nullptr);
  });
  OpenPort();
  device.Deliver("0123456789");
  ASSERT_TRUE(PumpUntil([&] { return !announced.empty(); }));
  PumpFor(30ms);
  EXPECT_EQ(announced, (std::vector<uint32_t>{10}));
  EXPECT_EQ(received, "012");
  EXPECT_EQ(device.InQueue(), 7u);
  EXPECT_EQ(device.CallCount("PurgeComm"), 0u);
}

TEST_F(CommThreadTest, AHandlerThatTakesNothingIsAskedAgainAtTheNextArrival) {
  bool take = false;
  port->SetOnDataAvailable([&](TObject*) {
    announced.push_back(port->RxCount());
    if (take) received = ToUtf8(port->ReceiveStr());
  });
  OpenPort();
  device.Deliver("abcde");
  ASSERT_TRUE(PumpUntil([&] { return !announced.empty(); }));
  PumpFor(50ms);
  EXPECT_EQ(announced, (std::vector<uint32_t>{5})) << "the thread must not spin on untaken data";
  EXPECT_EQ(device.InQueue(), 5u);

  take = true;
  device.Deliver("fgh");
  ASSERT_TRUE(PumpUntil([&] { return !received.empty(); }));
  EXPECT_EQ(announced, (std::vector<uint32_t>{5, 8}));
  EXPECT_EQ(received, "abcdefgh");
}

TEST_F(CommThreadTest, ArrivalPurgedBeforeItsEventAnnouncesNothing) {
  port->SetOnDataAvailable([this](TObject*) {
    announced.push_back(port->RxCount());
    received = ToUtf8(port->ReceiveStr());
    if (announced.size() == 1) {
      // Reported while the thread is busy here; gone before it looks.
      device.Deliver("late");
      port->PurgeRx();
    }
  });
  OpenPort();
  device.Deliver("abc");
  ASSERT_TRUE(PumpUntil([&] { return !announced.empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return device.CallCount("WaitCommEvent") >= 3; }))
      << "the thread never looked at the purged arrival";
  PumpFor(20ms);
  EXPECT_EQ(announced, (std::vector<uint32_t>{3}));
  EXPECT_EQ(received, "abc");
  EXPECT_EQ(port->RxCount(), 0u);
}

TEST_F(CommThreadTest, DataOfAWaitIsHandledBeforeItsTransmitEmptyReport) {
  std::vector<std::string> order;
  device.SetAutoDrain(false);
  port->SetOnDataSent([&](TObject*) { order.push_back("sent"); });
  port->SetOnDataAvailable([&](TObject*) {
    order.push_back("data " + std::to_string(port->RxCount()));
    port->ReceiveStr();
    if (order.size() == 1) {
      // The thread is blocked in this notification: both events are latched
      // and come back from one wait.
      device.Deliver("xy");
      device.Drain();
    }
  });
  OpenPort();
  ASSERT_EQ(port->Send("out", 3), 3u);
  ASSERT_EQ(device.PendingWrites(), 1u);
  device.Deliver("12345");
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"data 5", "data 2", "sent"}));
  EXPECT_EQ(device.TakeOutput(), "out");
}

// ---- line errors -------------------------------------------------------------

TEST_F(CommThreadTest, LineErrorsReachOnErrorWithEventErrorEachClearedAfterItsReport) {
  port->SetPortOptions({EventError});
  OpenPort();
  const std::vector<uint32_t> raised = {os::CE_FRAME, os::CE_OVERRUN | os::CE_RXPARITY,
                                        os::CE_BREAK, os::CE_FRAME};
  for (size_t i = 0; i < raised.size(); ++i) {
    device.RaiseError(raised[i]);
    ASSERT_TRUE(PumpUntil([&] { return heard.errors.size() == i + 1; }));
  }
  // Each report carries only what was raised since the one before.
  EXPECT_EQ(heard.errors, raised);
}

// A sample of the device that is not the error's own event (an arrival's,
// GetFreeOutBuf's) takes the error from the device before its event comes:
// the error still reaches OnError with that event.
TEST_F(CommThreadTest, LineErrorsTakenByAnotherSampleStillReachOnError) {
  port->SetPortOptions({EventError});
  // Inside the hand-over the thread waits for the handler: the error is
  // raised and taken by GetFreeOutBuf before the thread can see its event.
  port->SetOnDataAvailable([this](TObject*) {
    std::string bytes(port->RxCount(), '\0');
    received += bytes.substr(0, port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
    if (received == "a") {
      device.RaiseError(os::CE_FRAME);
      port->GetFreeOutBuf();
    }
  });
  OpenPort();
  device.Deliver("a");
  ASSERT_TRUE(PumpUntil([&] { return heard.errors.size() == 1; }));
  EXPECT_EQ(heard.errors, std::vector<uint32_t>{os::CE_FRAME});
}

TEST_F(CommThreadTest, LineErrorsWithoutEventErrorAreClearedSilently) {
  ReadEachTime(0);
  OpenPort();
  const size_t clearsAtStart = device.CallCount("ClearCommError");
  for (int arrival = 1; arrival <= 3; ++arrival) {
    device.RaiseError(os::CE_FRAME | os::CE_OVERRUN);
    device.Deliver("z");
    ASSERT_TRUE(PumpUntil([&] { return received.size() == static_cast<size_t>(arrival); }));
    EXPECT_EQ(device.CallCount("ClearCommError"), clearsAtStart + static_cast<size_t>(arrival));
  }
  PumpFor(20ms);
  EXPECT_TRUE(heard.errors.empty());
}

// ---- closing and losing the device -------------------------------------------

TEST_F(CommThreadTest, ClosingWhileTheThreadWaitsEndsItAndClosesTheDevice) {
  OpenPort();
  ASSERT_TRUE(device.IsOpen());
  const auto before = std::chrono::steady_clock::now();
  port->SetOpen(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
  const auto calls = device.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "CloseHandle");
  EXPECT_EQ(port->RxCount(), 0u);
}

TEST_F(CommThreadTest, EveryOpeningGetsAFreshThread) {
  ReadEachTime(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    received.clear();
    OpenPort();
    device.Deliver("round");
    ASSERT_TRUE(PumpUntil([&] { return received == "round"; }));
    port->SetOpen(false);
    EXPECT_FALSE(device.IsOpen());
    device.ClearCalls();  // so that OpenPort waits for the new thread's first wait
  }
}

TEST_F(CommThreadTest, DestroyingAnOpenComponentClosesTheDevice) {
  ReadEachTime(0);
  OpenPort();
  device.Deliver("abc");
  ASSERT_TRUE(PumpUntil([&] { return received == "abc"; }));
  port.reset();
  EXPECT_FALSE(device.IsOpen());
}

// The owner of a component often keeps what its handlers use in members
// destroyed before it.
TEST_F(CommThreadTest, DestroyingItWhileAHandOverWaitsCallsNoHandler) {
  int calls = 0;
  port->SetOnDataAvailable([&](TObject*) { ++calls; });
  OpenPort();
  device.Deliver("abc");
  // The thread has sent the hand-over and waits for this thread to serve it.
  ASSERT_EQ(os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 5000, os::QS_SENDMESSAGE), os::WAIT_OBJECT_0);
  port.reset();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(device.IsOpen());
}

class DeviceLostTest : public CommThreadTest, public ::testing::WithParamInterface<TPortOptions> {};

TEST_P(DeviceLostTest, ReportsOnceThenIdlesUntilClosed) {
  ReadEachTime(0);
  port->SetPortOptions(GetParam());
  OpenPort();
  device.Deliver("before");
  ASSERT_TRUE(PumpUntil([&] { return received == "before"; }));

  device.Hangup();
  ASSERT_TRUE(PumpUntil([&] { return !heard.errors.empty(); }));
  EXPECT_EQ(heard.errors, (std::vector<uint32_t>{os::CE_IOE}));

  // A thread that kept arming waits on the lost device would burn a core.
  const auto cpu = OtherThreadsCpuWhilePumping(200ms);
  EXPECT_LT(cpu, 5ms) << "other threads used " << cpu.count() << " ns while idle";
  EXPECT_EQ(heard.errors.size(), 1u);
  EXPECT_TRUE(port->Open());

  port->SetOpen(false);
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
  PumpFor(20ms);
  EXPECT_EQ(heard.errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Options, DeviceLostTest,
                         ::testing::Values(TPortOptions{}, TPortOptions{EventError},
                                           TPortOptions{EventCtsDsr, EventError}));

TEST_F(CommThreadTest, AnIdleLineUsesNoProcessorTime) {
  OpenPort();
  const auto cpu = OtherThreadsCpuWhilePumping(200ms);
  EXPECT_LT(cpu, 5ms) << "other threads used " << cpu.count() << " ns on an idle line";
}

// Busy exchanges make waits watch for their partner before they sleep; once
// the line falls quiet, no thread may go on watching.
TEST_F(CommThreadTest, ALineFallenQuietAfterTrafficUsesNoProcessorTime) {
  size_t taken = 0;
  port->SetOnDataAvailable([&](TObject*) { taken += port->ReceiveStr().size(); });
  OpenPort();
  for (int i = 0; i < 2000; ++i) {
    device.Deliver("x");
    ASSERT_TRUE(PumpUntil([&] { return taken == static_cast<size_t>(i + 1); }));
  }
  PumpFor(20ms);
  const auto before = test::ProcessCpuTime();
  PumpFor(200ms);
  const auto cpu = test::ProcessCpuTime() - before;
  // Where the clock counts in steps, the difference may be a step off either way.
  EXPECT_LT(cpu, 30ms + 2 * test::ProcessorTimeStep())
      << "the process used " << cpu.count() << " ns after the traffic ended";
}

}  // namespace
}  // namespace kep
