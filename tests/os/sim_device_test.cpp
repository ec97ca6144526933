// What is particular to simulated devices: registration, the call log, late
// draining, the input limit, transmission holds, null-modem wiring, hang-up.
// The serial semantics they share with every backend are in the contract.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kep/sim.h"
#include "os_handles.h"

namespace {

using namespace kep::os;
using kep::test::ExpectFullyWritten;
using kep::test::Handle;
using kep::test::kPatienceMs;
using kep::test::kSentinel;
using kep::test::Overlapped;

// Constructing a device on a port number already taken throws, so tests draw their numbers here:
// 500 first, then 501, and so on. The counter is atomic and never goes back, even when a device is
// gone.
int32_t FreshPort() {
  static std::atomic<int32_t> next{500};
  return next++;
}

class SimDevice : public ::testing::Test {
 public:
  void SetUp() override {
    port_ = Handle(kep::test::OpenPort(device_.Port()));
    ASSERT_TRUE(port_.Valid()) << GetLastError();
  }

  // Arms wait_ for `mask`; it must pend.
  void ArmPendingWait(DWORD mask) {
    // The mask has to be set first, because a wait under an empty mask is refused. Setting it also
    // forgets events kept earlier, so the wait pends even when input was delivered before this
    // call.
    ASSERT_TRUE(SetCommMask(port_.Get(), mask));
    // A test that later finds 0 or an event here knows that the completion wrote it, since the
    // sentinel would still stand otherwise.
    waitMask_ = kSentinel;
    ASSERT_FALSE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  // Fetching the errors also clears them, so each call reports just what was raised since the one
  // before.
  DWORD InputErrors() {
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(port_.Get(), &errors, nullptr));
    return errors;
  }

  // Members are destroyed in reverse order, so the device, declared first, outlives the handle
  // opened on it and the requests still pending on that handle.
  sim::Device device_{FreshPort()};
  // Requests of a test live here, before port_, so that closing the port in
  // a failed test completes them while they still exist.
  Overlapped wait_;
  DWORD waitMask_ = 0;
  Overlapped io_;
  char buffer_[16] = {};
  Handle port_;
};

// ---- registration ------------------------------------------------------------

TEST(SimRegistration, PortIsTakenOnceAndFreedWithTheDevice) {
  const int32_t port = FreshPort();
  auto device = std::make_unique<sim::Device>(port);
  // Clearing the last error first means that a nonzero value after the throw was set by the
  // refused construction.
  SetLastError(0);
  EXPECT_THROW(sim::Device twice(port), std::runtime_error);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_THROW(sim::Device none(0), std::runtime_error);

  Handle open(kep::test::OpenPort(port));
  ASSERT_TRUE(open.Valid());
  Overlapped wait;
  DWORD mask = 0;
  ASSERT_TRUE(SetCommMask(open.Get(), EV_RXCHAR));
  // The wait is left pending on purpose: it is the request that destroying the device has to
  // complete.
  ASSERT_FALSE(WaitCommEvent(open.Get(), &mask, &wait.record));

  device.reset();  // hangs up the open handle
  EXPECT_TRUE(wait.Signalled());
  EXPECT_EQ(wait.record.Internal, ERROR_BAD_COMMAND);
  // Once the device is gone its number has no path, and opening it fails as for a port that does
  // not exist, not as for one that was hung up.
  EXPECT_EQ(PortPath(port), "");
  EXPECT_EQ(kep::test::OpenPort(port), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The handle itself outlives its device and still has to be closed. Release hands it over, so
  // that the wrapper does not close it a second time.
  EXPECT_TRUE(CloseHandle(open.Release()));
}

// ---- call log and stored state -----------------------------------------------------

TEST_F(SimDevice, InitialStateIsTheDriverDefault) {
  const DCB dcb = device_.State();
  // 28 is the size of the Windows DCB: three DWORDs (12), three WORDs (6), three BYTEs (3), five
  // characters (5) and a last WORD (2).
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  // 0x1011 is fBinary in bit 0, DTR_CONTROL_ENABLE in the field from bit 4 (0x10) and
  // RTS_CONTROL_ENABLE in the field from bit 12 (0x1000). The two enable values are why both lines
  // are up at the end of this test.
  EXPECT_EQ(dcb.Flags, 0x1011u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_EQ(dcb.XonLim, 2048);
  EXPECT_EQ(dcb.XoffLim, 512);
  EXPECT_EQ(device_.Lines(), sim::LINE_DTR | sim::LINE_RTS);
}

TEST_F(SimDevice, CallLogHoldsEveryOperationWithItsArguments) {
  // Calls on the device, such as this delivery, are not logged; only operations made through the
  // handle are. The two bytes make the later read of five log 2 as its second argument.
  device_.Deliver("ab");
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
  dcb.BaudRate = 115200;
  ASSERT_TRUE(SetCommState(port_.Get(), &dcb));
  ASSERT_TRUE(SetupComm(port_.Get(), 4096, 8192));
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR));
  ASSERT_TRUE(EscapeCommFunction(port_.Get(), CLRDTR));
  DWORD got = 0;
  OVERLAPPED read{};
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 5, &got, &io_.record));
  // The read still waits for three of its five bytes, and the abort ends it. The write that
  // follows uses a record of its own.
  ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_RXABORT | PURGE_RXCLEAR));
  ASSERT_TRUE(WriteFile(port_.Get(), "xyz", 3, &got, &read));
  // Closing before the log is fetched makes CloseHandle its last entry. Everything checked
  // afterwards is therefore what the device keeps without an open handle, the collected output
  // included.
  port_.Reset();

  // Entries are compared by position, so this table has to follow the calls above in order. For
  // reads and writes the second argument is the count transferred at once: 2 of 5 for the read, 3
  // of 3 for the write.
  const struct {
    const char* op;
    DWORD arg1;
    DWORD arg2;
  } expected[] = {
      {"CreateFileW", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED},
      {"GetCommState", 0, 0},
      {"SetCommState", 0, 0},
      {"SetupComm", 4096, 8192},
      {"SetCommMask", EV_RXCHAR, 0},
      {"EscapeCommFunction", CLRDTR, 0},
      {"ReadFile", 5, 2},
      {"PurgeComm", PURGE_RXABORT | PURGE_RXCLEAR, 0},
      {"WriteFile", 3, 3},
      {"CloseHandle", 0, 0},
  };
  const auto calls = device_.Calls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].op, expected[i].op) << i;
    EXPECT_EQ(calls[i].arg1, expected[i].arg1) << calls[i].op;
    EXPECT_EQ(calls[i].arg2, expected[i].arg2) << calls[i].op;
  }
  EXPECT_EQ(calls[1].dcb.BaudRate, 9600u);    // what GetCommState returned
  EXPECT_EQ(calls[2].dcb.BaudRate, 115200u);  // what SetCommState wrote
  EXPECT_EQ(device_.State().BaudRate, 115200u);
  EXPECT_EQ(device_.InQueueSize(), 4096u);
  EXPECT_EQ(device_.OutQueueSize(), 8192u);
  EXPECT_EQ(device_.EventMask(), 0u);  // closing drops the mask
  EXPECT_EQ(device_.CallCount("ReadFile"), 1u);
  EXPECT_EQ(device_.CallCount(), std::size(expected));
  device_.ClearCalls();
  EXPECT_EQ(device_.CallCount(), 0u);
  EXPECT_EQ(device_.TakeOutput(), "xyz");
}

TEST_F(SimDevice, StateIsCheckedLikeTheDriverAndDrivesTheLines) {
  DCB valid{};
  ASSERT_TRUE(GetCommState(port_.Get(), &valid));
  // The lines are compared for accepted cases only, so the 0 in a refused case is a filler. In the
  // "DTR control 3" case, or-ing in the whole mask sets both bits of the field, one more than the
  // highest defined value, DTR_CONTROL_HANDSHAKE (2).
  const struct {
    const char* what;
    void (*change)(DCB&);
    bool accepted;
    DWORD lines;
  } cases[] = {
      {"5 data bits, 1.5 stop bits", [](DCB& d) { d.ByteSize = 5, d.StopBits = ONE5STOPBITS; }, true,
       sim::LINE_DTR | sim::LINE_RTS},
      {"5 data bits, 2 stop bits", [](DCB& d) { d.ByteSize = 5, d.StopBits = TWOSTOPBITS; }, false, 0},
      {"8 data bits, 1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, false, 0},
      {"DTR control 3", [](DCB& d) { d.Flags |= DCB_fDtrControlMask; }, false, 0},
      {"XON equals XOFF with XON/XOFF output",
       [](DCB& d) { d.Flags |= DCB_fOutX, d.XonChar = d.XoffChar; }, false, 0},
      {"DTR and RTS disabled",
       [](DCB& d) { d.Flags &= ~(DCB_fDtrControlMask | DCB_fRtsControlMask); }, true, 0},
      {"RTS handshake, DTR disabled",
       [](DCB& d) {
         // Both control fields are cleared before RTS is set, which leaves DTR at 0,
         // DTR_CONTROL_DISABLE. Or-ing alone would mix the new value with the old one: enable (1)
         // and handshake (2) make 3, which is toggle.
         d.Flags = (d.Flags & ~(DCB_fDtrControlMask | DCB_fRtsControlMask)) |
                   (RTS_CONTROL_HANDSHAKE << DCB_fRtsControlShift);
       },
       true, sim::LINE_RTS},
      {"RTS toggle: low while nothing is sent",
       [](DCB& d) { d.Flags = (d.Flags & ~DCB_fRtsControlMask) | (RTS_CONTROL_TOGGLE << DCB_fRtsControlShift); },
       true, sim::LINE_DTR},
  };
  for (const auto& c : cases) {
    // Going back to the valid state first keeps the settings and lines of one case out of the
    // next.
    ASSERT_TRUE(SetCommState(port_.Get(), &valid));
    DCB dcb = valid;
    c.change(dcb);
    SetLastError(0);
    EXPECT_EQ(SetCommState(port_.Get(), &dcb), c.accepted ? TRUE : FALSE) << c.what;
    if (c.accepted) {
      EXPECT_EQ(device_.Lines(), c.lines) << c.what;
      const DCB stored = device_.State();
      // The DCB has no padding, so comparing its bytes covers every member, reserved ones
      // included: an accepted state is stored exactly as given.
      EXPECT_EQ(std::memcmp(&dcb, &stored, sizeof dcb), 0) << c.what;
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
  }
}

TEST_F(SimDevice, EscapeFunctionsDriveTheLines) {
  // The steps build on each other, starting from DTR and RTS both up: each expected value is the
  // one before with a single bit changed. RESETDEV is the exception and changes nothing.
  const struct {
    DWORD func;
    DWORD lines;
  } steps[] = {
      {CLRRTS, sim::LINE_DTR},
      {CLRDTR, 0},
      {SETBREAK, sim::LINE_BREAK},
      {SETXOFF, sim::LINE_BREAK | sim::LINE_XOFF},
      {RESETDEV, sim::LINE_BREAK | sim::LINE_XOFF},
      {CLRBREAK, sim::LINE_XOFF},
      {SETXON, 0},
      {SETDTR, sim::LINE_DTR},
      {SETRTS, sim::LINE_DTR | sim::LINE_RTS},
  };
  // A call that succeeds must leave the last error alone, so the sentinel has to survive all the
  // steps.
  SetLastError(kSentinel);
  for (const auto& step : steps) {
    EXPECT_TRUE(EscapeCommFunction(port_.Get(), step.func)) << step.func;
    EXPECT_EQ(device_.Lines(), step.lines) << step.func;
  }
  EXPECT_EQ(GetLastError(), kSentinel);
  // The valid codes run from SETXOFF (1) to CLRBREAK (9), so 0 and 10 are the nearest values
  // outside on either side.
  for (const DWORD bad : {0u, 10u}) {
    EXPECT_FALSE(EscapeCommFunction(port_.Get(), bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Under RTS handshaking the driver owns RTS.
  DCB dcb = device_.State();
  dcb.Flags = (dcb.Flags & ~DCB_fRtsControlMask) | (RTS_CONTROL_HANDSHAKE << DCB_fRtsControlShift);
  ASSERT_TRUE(SetCommState(port_.Get(), &dcb));
  EXPECT_FALSE(EscapeCommFunction(port_.Get(), CLRRTS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- events --------------------------------------------------------------------

TEST_F(SimDevice, EventsOfTheMaskThatComeWhileNoWaitIsArmedAreKept) {
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR | EV_CTS));
  device_.SetModemStatus(MS_DSR_ON);  // not in the mask: not kept
  device_.Deliver("a");
  // The status is given as a whole, so DSR is repeated to keep it unchanged. CTS is then the one
  // line that changes, and it is in the mask.
  device_.SetModemStatus(MS_DSR_ON | MS_CTS_ON);
  DWORD mask = 0;
  // Both events came before the wait, so it succeeds at once instead of pending, and one call
  // returns them together.
  ASSERT_TRUE(WaitCommEvent(port_.Get(), &mask, &wait_.record));
  EXPECT_EQ(mask, EV_RXCHAR | EV_CTS);
  EXPECT_TRUE(wait_.Signalled());

  // This arrival is kept under the old mask, and nothing has been read, so input is queued as
  // well. The wait armed next still pends: it reports arrivals after the new mask was set, not
  // bytes that are already there.
  device_.Deliver("b");
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR));  // a new mask forgets what was kept
  EXPECT_FALSE(WaitCommEvent(port_.Get(), &mask, &io_.record));  // one wait at a time
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A change of mask ends the pending wait successfully with no event, which is why its mask reads
  // 0 and not the sentinel.
  ASSERT_TRUE(SetCommMask(port_.Get(), 0));
  EXPECT_TRUE(wait_.Signalled());
  EXPECT_EQ(waitMask_, 0u);
  EXPECT_FALSE(WaitCommEvent(port_.Get(), &mask, &io_.record));  // nothing to wait for
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetCommMask(port_.Get(), 0x10000));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimDevice, InputLimitDropsTheOverflowAndReportsIt) {
  device_.SetInputLimit(4);
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR | EV_ERR));
  // Four of the six bytes fit and two are lost. The one delivery completes the wait with both
  // events, since there was an arrival and an overrun.
  device_.Deliver("abcdef");
  EXPECT_TRUE(wait_.Signalled());
  EXPECT_EQ(waitMask_, EV_RXCHAR | EV_ERR);
  EXPECT_EQ(device_.InQueue(), 4u);
  EXPECT_EQ(InputErrors(), CE_RXOVER);
  EXPECT_EQ(InputErrors(), 0u);  // cleared by the first fetch
  // Errors raised without any data add up in the same way and come out in one fetch.
  device_.RaiseError(CE_FRAME | CE_RXPARITY);
  EXPECT_EQ(InputErrors(), CE_FRAME | CE_RXPARITY);
}

// ---- reading ---------------------------------------------------------------------

TEST_F(SimDevice, ReadTakesWhatIsQueuedAndPendsForTheRest) {
  device_.Deliver("ab");
  DWORD got = kSentinel;
  // The two queued bytes move into the caller's buffer at once, which is why the queue is empty
  // although the read has not finished.
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 5, &got, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(device_.InQueue(), 0u);
  // Four of five bytes are there now, so the read must go on waiting.
  device_.Deliver("cd");
  EXPECT_FALSE(io_.Signalled());
  // The first of these three bytes completes the read; the other two stay queued for the next one.
  device_.Deliver("efg");
  ASSERT_TRUE(io_.Signalled());
  ASSERT_TRUE(GetOverlappedResult(port_.Get(), &io_.record, &got, FALSE));
  EXPECT_EQ(std::string(buffer_, got), "abcde");
  EXPECT_EQ(device_.InQueue(), 2u);
}

TEST_F(SimDevice, CancelIoEndsOnlyTheCallingThreadsRequests) {
  device_.Deliver("ab");
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 5, &got, &io_.record));
  // A request belongs to the thread that issued it. From another thread CancelIo still succeeds,
  // but it finds nothing of its own to end.
  std::thread other([&] { EXPECT_TRUE(CancelIo(port_.Get())); });
  other.join();
  EXPECT_FALSE(io_.Signalled());
  ASSERT_TRUE(CancelIo(port_.Get()));
  ASSERT_TRUE(io_.Signalled());
  // The result of an aborted request is a failure, yet the count is still filled in with the bytes
  // that had been transferred.
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &io_.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(got, 2u);  // what had come by then
}

TEST_F(SimDevice, BlockingReadIsCompletedByTheThreadThatDelivers) {
  Handle plain;
  // The fixture's overlapped handle is closed first, since a serial port is open through one
  // handle at a time.
  port_.Reset();
  // Without FILE_FLAG_OVERLAPPED, and with no record passed below, ReadFile blocks until it is
  // done.
  plain = Handle(kep::test::OpenPort(device_.Port(), 0));
  ASSERT_TRUE(plain.Valid());
  // The outcome does not depend on timing: bytes that come before the read are queued for it,
  // later ones complete it. Two deliveries show that the first two bytes alone do not end a read
  // of four.
  std::thread line([&] {
    device_.Deliver("12");
    device_.Deliver("34");
  });
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(plain.Get(), buffer_, 4, &got, nullptr));
  line.join();
  EXPECT_EQ(std::string(buffer_, got), "1234");
}

TEST_F(SimDevice, ReadOnlyHandleCannotWrite) {
  port_.Reset();
  Handle readOnly(kep::test::OpenPort(device_.Port(), FILE_FLAG_OVERLAPPED, GENERIC_READ));
  ASSERT_TRUE(readOnly.Valid());
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(readOnly.Get(), "x", 1, &written, &io_.record));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- writing ---------------------------------------------------------------------

TEST_F(SimDevice, ManualDrainReadsTheCallersBytesOnlyWhenItRuns) {
  // With automatic draining off a write stays pending until Drain is called, so the test decides
  // when bytes leave.
  device_.SetAutoDrain(false);
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_TXEMPTY));
  // The device reads the caller's memory at the drain and makes no copy at the call, so this array
  // has to stay alive until then. It is writable because the test changes it in between.
  char first[] = "abc";
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_.Get(), first, 3, &written, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  Overlapped second;
  ASSERT_FALSE(WriteFile(port_.Get(), "12", 2, &written, &second.record));
  EXPECT_EQ(device_.PendingWrites(), 2u);
  // Three bytes of the first write and two of the second. ClearCommError has to report the same
  // sum below.
  EXPECT_EQ(device_.OutQueue(), 5u);
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
  EXPECT_EQ(stat.cbOutQue, 5u);

  std::memcpy(first, "xyz", 3);  // the caller reuses its memory too early
  // The count is in writes, not bytes, and the oldest goes first.
  device_.Drain(1);
  EXPECT_EQ(device_.TakeOutput(), "xyz");
  EXPECT_TRUE(io_.Signalled());
  EXPECT_FALSE(second.Signalled());
  EXPECT_FALSE(wait_.Signalled());  // not empty yet

  // Without a count all remaining writes are drained. EV_TXEMPTY comes only now, when the last of
  // them has left.
  device_.Drain();
  EXPECT_EQ(device_.TakeOutput(), "12");
  ASSERT_TRUE(GetOverlappedResult(port_.Get(), &second.record, &written, FALSE));
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(wait_.Signalled());
  EXPECT_EQ(waitMask_, EV_TXEMPTY);
}

TEST_F(SimDevice, TxAbortEndsPendingWritesUnsent) {
  device_.SetAutoDrain(false);
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_.Get(), "abc", 3, &written, &io_.record));
  ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_TXCLEAR));
  ASSERT_TRUE(io_.Signalled());
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &io_.record, &written, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(written, 0u);
  // Draining after the abort proves that the write was removed, not just reported as ended.
  device_.Drain();
  EXPECT_EQ(device_.TakeOutput(), "");
  EXPECT_EQ(device_.OutQueue(), 0u);
}

TEST_F(SimDevice, HeldTransmissionWaitsForItsRelease) {
  const struct {
    const char* what;
    // Lambdas without captures convert to function pointers, so the fixture is passed as an
    // argument. They reach its members through a SimDevice reference, which is why those members
    // are public and not protected.
    void (*hold)(SimDevice&);
    // Bit 3 (0x08) is fXoffHold and bit 0 (0x01) is fCtsHold. The exact comparison also shows that
    // no other hold is reported.
    DWORD holdFlag;  // COMSTAT::Flags
    void (*release)(SimDevice&);
  } cases[] = {
      {"XOFF", [](SimDevice& t) { EscapeCommFunction(t.port_.Get(), SETXOFF); }, 0x08,
       [](SimDevice& t) { EscapeCommFunction(t.port_.Get(), SETXON); }},
      {"CTS flow",
       [](SimDevice& t) {
         DCB dcb = t.device_.State();
         // CTS is low at this point, so turning on CTS output flow holds the next write straight
         // away.
         dcb.Flags |= DCB_fOutxCtsFlow;
         SetCommState(t.port_.Get(), &dcb);
       },
       0x01, [](SimDevice& t) { t.device_.SetModemStatus(MS_CTS_ON); }},
  };
  for (const auto& c : cases) {
    c.hold(*this);
    DWORD written = 0;
    Overlapped write;
    ASSERT_FALSE(WriteFile(port_.Get(), "go", 2, &written, &write.record)) << c.what;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
    EXPECT_EQ(stat.Flags, c.holdFlag) << c.what;
    EXPECT_EQ(device_.TakeOutput(), "") << c.what;
    // Lifting the hold completes the write by itself; no Drain call is needed, because automatic
    // draining is still on.
    c.release(*this);
    EXPECT_TRUE(write.Signalled()) << c.what;
    EXPECT_EQ(device_.TakeOutput(), "go") << c.what;
  }
}

// The far end is held back from fewer than XoffLim free bytes in the
// SetupComm queue until no more than XonLim are queued, as on a tty.
TEST_F(SimDevice, InputFlowHoldsTheFarEndFromXoffLimToXonLim) {
  const struct {
    const char* what;
    DWORD flags;
    // The first is heard between the hold and the release, the second after the release. 0x13 is
    // XOFF and 0x11 is XON. In "\x11go" XON comes first and then the write that had waited,
    // whereas with TxContinueXoff "go" goes out right behind the XOFF.
    std::string heldOutput, releasedOutput;  // what the far end hears
    bool dtrDrops;
  } cases[] = {
      {"DTR handshake", DTR_CONTROL_HANDSHAKE << DCB_fDtrControlShift, "go", "", true},
      {"XOFF, output waits", DCB_fInX | (DTR_CONTROL_ENABLE << DCB_fDtrControlShift), "\x13", "\x11go", false},
      {"XOFF, TxContinueXoff", DCB_fInX | DCB_fTXContinueOnXoff | (DTR_CONTROL_ENABLE << DCB_fDtrControlShift),
       "\x13go", "\x11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DCB dcb = device_.State();
    // Only the DTR field is replaced and the other flags are or-ed in, so DCB_fInX stays on from
    // the second case onwards. A case without it has to come before those.
    dcb.Flags = (dcb.Flags & ~DCB_fDtrControlMask) | c.flags;
    dcb.XoffLim = 100;
    dcb.XonLim = 50;
    ASSERT_TRUE(SetCommState(port_.Get(), &dcb));
    ASSERT_TRUE(SetupComm(port_.Get(), 1000, 1000));
    // Each round leaves 50 bytes queued. Without the purge the next one would cross the limit
    // before its 900 bytes were in.
    ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_RXCLEAR));
    // With a queue of 1000, 900 bytes leave exactly 100 free, which is not fewer than XoffLim, so
    // nothing is held yet. The single byte that follows leaves 99 and starts the hold.
    device_.Deliver(std::string(900, 'i').data(), 900);
    EXPECT_EQ(device_.Lines() & sim::LINE_DTR, sim::LINE_DTR);
    EXPECT_EQ(device_.TakeOutput(), "") << "room left";
    device_.Deliver("i", 1);
    EXPECT_EQ(device_.Lines() & sim::LINE_DTR, c.dtrDrops ? 0u : sim::LINE_DTR);
    DWORD done = 0;
    Overlapped write;
    (void)WriteFile(port_.Get(), "go", 2, &done, &write.record);  // pends while XOFF holds it
    EXPECT_EQ(device_.TakeOutput(), c.heldOutput);
    char bytes[851];
    // Reading 850 of the 901 bytes leaves 51, one more than XonLim, so the hold stays on. The next
    // read of one byte brings it to 50 and ends it.
    ASSERT_TRUE(ReadFile(port_.Get(), bytes, 850, &done, &io_.record));
    EXPECT_EQ(device_.Lines() & sim::LINE_DTR, c.dtrDrops ? 0u : sim::LINE_DTR) << "51 left";
    ASSERT_TRUE(ReadFile(port_.Get(), bytes, 1, &done, &io_.record));
    EXPECT_EQ(device_.Lines() & sim::LINE_DTR, sim::LINE_DTR);
    EXPECT_TRUE(write.Signalled());
    EXPECT_EQ(device_.TakeOutput(), c.releasedOutput);
  }
}

TEST_F(SimDevice, OutputHandlerGetsEachDrainedWrite) {
  std::vector<std::string> blocks;
  // The bytes are copied into a string inside the call. Output passed to a handler is not
  // collected for TakeOutput as well.
  device_.SetOnOutput([&](const uint8_t* data, size_t len) {
    blocks.emplace_back(reinterpret_cast<const char*>(data), len);
  });
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_.Get(), "one", 3, &written, &io_.record));
  ASSERT_TRUE(WriteFile(port_.Get(), "two", 3, &written, &io_.record));
  EXPECT_EQ(blocks, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(device_.TakeOutput(), "");
  // The handler refers to the local vector, and the device outlives the test body, so it is taken
  // off before the vector goes.
  device_.SetOnOutput(nullptr);
}

// ---- hang-up ---------------------------------------------------------------------

TEST_F(SimDevice, HangupEndsEveryPendingRequestAndLastsForTheHandle) {
  // Otherwise the write below would complete at once and leave no pending write for the hang-up to
  // end.
  device_.SetAutoDrain(false);
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR));
  DWORD count = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 4, &count, &io_.record));
  Overlapped write;
  ASSERT_FALSE(WriteFile(port_.Get(), "w", 1, &count, &write.record));
  device_.Hangup();
  for (const Overlapped* request : {&wait_, &io_, &write}) {
    EXPECT_TRUE(request->Signalled());
    EXPECT_EQ(request->record.Internal, ERROR_BAD_COMMAND);
  }
  // A write started after the hang-up is refused in the call itself: the error comes through the
  // return value and the last error, and the event is not set.
  EXPECT_FALSE(WriteFile(port_.Get(), "w", 1, &count, &write.record));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
  EXPECT_FALSE(write.Signalled());
  DCB dcb{};
  EXPECT_TRUE(GetCommState(port_.Get(), &dcb));  // the settings are still there

  // The hang-up belongs to the handle that was open at the time. A new one on the same device
  // receives, reads and reports no leftover error.
  port_.Reset();
  port_ = Handle(kep::test::OpenPort(device_.Port()));
  ASSERT_TRUE(port_.Valid());
  device_.Deliver("x");
  EXPECT_EQ(InputErrors(), 0u);
  EXPECT_TRUE(ReadFile(port_.Get(), buffer_, 1, &count, &io_.record));
}

// ---- null-modem pair -------------------------------------------------------------

class NullModem : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Handle(kep::test::OpenPort(pair_.A().Port()));
    b_ = Handle(kep::test::OpenPort(pair_.B().Port()));
    ASSERT_TRUE(a_.Valid() && b_.Valid());
    // The mask is set before any test changes a line, so from then on B keeps its events without
    // an armed wait, and EventsOfB can collect them afterwards.
    ASSERT_TRUE(SetCommMask(b_.Get(), EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR));
  }
  DWORD ModemStatusOfB() {
    DWORD status = 0;
    EXPECT_TRUE(GetCommModemStatus(b_.Get(), &status));
    return status;
  }
  // The events B has seen since the last call (they are kept while no wait is armed).
  DWORD EventsOfB() {
    DWORD mask = 0;
    // The record and the mask are locals, so a wait that pends has to be ended before returning;
    // the device would otherwise complete it into memory that is gone.
    Overlapped wait;
    if (WaitCommEvent(b_.Get(), &mask, &wait.record)) return mask;
    DWORD current = 0;
    // Putting the same mask back ends the wait and leaves B listening for the same events.
    GetCommMask(b_.Get(), &current);
    SetCommMask(b_.Get(), current);  // ends the pending wait: nothing was there
    return 0;
  }

  // The pair comes before the handles, so both are closed while the devices still exist.
  sim::NullModemPair pair_{FreshPort(), FreshPort()};
  Handle a_;
  Handle b_;
};

TEST_F(NullModem, OutputLinesOfOneSideAreTheModemInputsOfTheOther) {
  // Opening raises both output lines of A. Its RTS arrives as CTS at B, and its DTR as both DSR
  // and RLSD, so two lines make three status bits.
  EXPECT_EQ(ModemStatusOfB(), MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), CLRRTS));
  EXPECT_EQ(ModemStatusOfB(), MS_DSR_ON | MS_RLSD_ON);
  EXPECT_EQ(EventsOfB(), EV_CTS);
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), CLRDTR));
  EXPECT_EQ(ModemStatusOfB(), 0u);
  EXPECT_EQ(EventsOfB(), EV_DSR | EV_RLSD);
  // A break is an event and also an error to be fetched. EV_ERR is in B's mask but does not come
  // with it, and the end of the break raises no event.
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), SETBREAK));
  EXPECT_EQ(EventsOfB(), EV_BREAK);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(b_.Get(), &errors, nullptr));
  EXPECT_EQ(errors, CE_BREAK);
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), CLRBREAK));
  EXPECT_EQ(EventsOfB(), 0u);

  // The two changes are collected by one call, since kept events add up until they are fetched.
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), SETDTR));
  ASSERT_TRUE(EscapeCommFunction(a_.Get(), SETRTS));
  EXPECT_EQ(EventsOfB(), EV_CTS | EV_DSR | EV_RLSD);
  a_.Reset();  // closing drops DTR and RTS
  EXPECT_EQ(ModemStatusOfB(), 0u);
}

TEST_F(NullModem, EachWriteOfOneSideIsOneArrivalAtTheOther) {
  // One record serves every write here, because each completes within its call and nothing pends
  // on it.
  OVERLAPPED write{};
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(a_.Get(), "ping", 4, &count, &write));
  ASSERT_TRUE(WriteFile(a_.Get(), "!", 1, &count, &write));
  EXPECT_EQ(pair_.B().InQueue(), 5u);
  // Two arrivals set the same bit: the mask tells that something came, not how often. The queue
  // holds the five bytes of both.
  EXPECT_EQ(EventsOfB(), EV_RXCHAR);
  char buffer[8] = {};
  OVERLAPPED read{};
  ASSERT_TRUE(ReadFile(b_.Get(), buffer, 5, &count, &read));
  EXPECT_EQ(std::string(buffer, count), "ping!");
  ASSERT_TRUE(WriteFile(b_.Get(), "pong", 4, &count, &write));
  EXPECT_EQ(pair_.A().InQueue(), 4u);
  EXPECT_EQ(pair_.A().TakeOutput(), "");  // delivered, not collected
}

TEST_F(NullModem, ModemStatusIsFullyWritten) {
  ExpectFullyWritten<DWORD>([&](DWORD& status) { EXPECT_TRUE(GetCommModemStatus(b_.Get(), &status)); },
                            "GetCommModemStatus");
  ExpectFullyWritten<DWORD>([&](DWORD& mask) { EXPECT_TRUE(GetCommMask(b_.Get(), &mask)); }, "GetCommMask");
}

}  // namespace
