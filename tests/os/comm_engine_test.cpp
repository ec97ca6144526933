// The Windows rules of requests and events that the tty and the simulated
// device share (comm_engine.h), without a device behind them: the serial
// contract suite runs the same rules through each backend.
#include "comm_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dcb_rules.h"
#include "kernel_objects.h"

namespace kep::os::detail {
namespace {

// Notes what the engine tells its backend, and checks the order it promises.
class Recorder final : public CommEngine::Completions {
 public:
  // Called between two steps: the request is already out of the engine's queue, but its OVERLAPPED
  // still reads as pending.
  void Completing(const CommEngine::Request& request) override {
    EXPECT_TRUE(IsOverlappedPending(request.ov)) << "the record completes after Completing";
    EXPECT_FALSE(engine->Holds(request.ov)) << "the request has left its queue first";
    completing.push_back(request.ov);
  }
  void Completed() override { ++completed; }

  // Set by the fixture after construction, since the engine itself needs the recorder to be built.
  CommEngine* engine = nullptr;
  std::vector<const OVERLAPPED*> completing;
  int completed = 0;
};

class CommEngineTest : public ::testing::Test {
 protected:
  CommEngineTest() { recorder.engine = &engine; }

  // Marks the record as pending, which Completing checks later. The issuer is stored so that a
  // test can pose as another thread.
  CommEngine::Request RequestOn(OVERLAPPED& ov, std::thread::id issuer = std::this_thread::get_id()) {
    StartOverlapped(&ov);
    return {&ov, issuer, nullptr};
  }
  // The done argument is the number of bytes already moved, which ends up in InternalHigh when the
  // read completes.
  void AddRead(OVERLAPPED& ov, DWORD done, std::thread::id issuer = std::this_thread::get_id()) {
    engine.Reads().push_back({RequestOn(ov, issuer), buffer, sizeof buffer, done});
  }
  void AddWrite(OVERLAPPED& ov, DWORD done, std::thread::id issuer = std::this_thread::get_id()) {
    engine.Writes().push_back({RequestOn(ov, issuer), buffer, sizeof buffer, done});
  }
  // The engine leaves a Win32 error code in Internal, so it compares directly with the ERROR_
  // constants.
  static DWORD StatusOf(const OVERLAPPED& ov) { return static_cast<DWORD>(ov.Internal); }

  // Declared before the engine, whose initializer takes it.
  Recorder recorder;
  CommEngine engine{recorder};
  uint8_t buffer[8] = {};
};

TEST_F(CommEngineTest, EventsOfTheMaskWaitForTheNextWaitAndOthersAreDropped) {
  ASSERT_TRUE(engine.SetMask(EV_RXCHAR | EV_TXEMPTY, ~DWORD{0}));
  // EV_CTS is outside the mask and is lost, while EV_RXCHAR stays and is joined by the EV_TXEMPTY
  // of the next call.
  engine.Latch(EV_RXCHAR | EV_CTS);
  engine.Latch(EV_TXEMPTY);
  OVERLAPPED ov{};
  DWORD events = 0;
  ASSERT_TRUE(engine.CheckWait());
  // TakeHistory completes the record at once when events are waiting, so the record must be
  // started first.
  StartOverlapped(&ov);
  ASSERT_TRUE(engine.TakeHistory(&events, &ov));
  EXPECT_EQ(events, EV_RXCHAR | EV_TXEMPTY);
  EXPECT_EQ(StatusOf(ov), ERROR_SUCCESS);
  EXPECT_FALSE(engine.TakeHistory(&events, &ov)) << "taken once";
}

TEST_F(CommEngineTest, AnArmedWaitEndsAtTheFirstReportWithEverythingLatchedBefore) {
  ASSERT_TRUE(engine.SetMask(EV_RXCHAR | EV_BREAK, ~DWORD{0}));
  OVERLAPPED ov{};
  DWORD events = 0;
  engine.Arm({RequestOn(ov), &events});
  EXPECT_FALSE(engine.CheckWait()) << "one wait at a time";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // With no event latched this leaves the wait armed.
  engine.CompleteWaitIfDue();
  EXPECT_TRUE(IsOverlappedPending(&ov)) << "nothing came";
  // Latch only stores the event. Had it ended the wait, events would hold EV_BREAK alone; Report
  // ends it and delivers both.
  engine.Latch(EV_BREAK);
  engine.Report(EV_RXCHAR);
  EXPECT_EQ(events, EV_RXCHAR | EV_BREAK);
  EXPECT_EQ(StatusOf(ov), ERROR_SUCCESS);
  EXPECT_FALSE(engine.WaitPending());
  EXPECT_EQ(recorder.completed, 1);
}

TEST_F(CommEngineTest, SetMaskEndsThePendingWaitWithNoEventsAndStartsTheHistoryOver) {
  ASSERT_TRUE(engine.SetMask(EV_RXCHAR, ~DWORD{0}));
  OVERLAPPED ov{};
  // A nonzero start value shows that the ended wait really writes 0.
  DWORD events = 0xFFFF;
  engine.Arm({RequestOn(ov), &events});
  ASSERT_TRUE(engine.SetMask(EV_RXCHAR | EV_ERR, ~DWORD{0}));
  EXPECT_EQ(StatusOf(ov), ERROR_SUCCESS);
  EXPECT_EQ(events, 0u);
  engine.Latch(EV_ERR);
  // EV_ERR is in the old mask and the new one, yet the latched event is dropped: each SetMask
  // begins with an empty history.
  ASSERT_TRUE(engine.SetMask(EV_ERR, ~DWORD{0}));
  EXPECT_FALSE(engine.TakeHistory(&events, &ov));
}

TEST_F(CommEngineTest, SetMaskRefusesUnknownBitsAndMasksOfNothingReportable) {
  struct Case {
    DWORD mask;
    DWORD reportable;
    DWORD error;  // ERROR_SUCCESS: accepted
  } const cases[] = {
      {0, EV_RXCHAR, ERROR_SUCCESS},
      {0x1000, ~DWORD{0}, ERROR_SUCCESS},  // EV_EVENT2, the last
      {0x2000, ~DWORD{0}, ERROR_INVALID_PARAMETER},
      {EV_CTS | EV_DSR, EV_RXCHAR | EV_TXEMPTY, ERROR_NOT_SUPPORTED},
      {EV_CTS | EV_RXCHAR, EV_RXCHAR | EV_TXEMPTY, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // The marker value shows that an accepted mask leaves the last error untouched.
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(engine.SetMask(c.mask, c.reportable) != FALSE, c.error == ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.error == ERROR_SUCCESS ? 0xDEADBEEF : c.error);
  }
  ASSERT_TRUE(engine.SetMask(0, ~DWORD{0}));
  EXPECT_FALSE(engine.CheckWait()) << "no wait without a mask";
}

TEST_F(CommEngineTest, ErrorsAreReportedOnceAndAccumulateUntilThen) {
  engine.AddErrors(CE_FRAME);
  engine.AddErrors(CE_BREAK);
  // Taking the errors also clears them, so the second call returns 0.
  EXPECT_EQ(engine.TakeErrors(), CE_FRAME | CE_BREAK);
  EXPECT_EQ(engine.TakeErrors(), 0u);
}

// Which requests each way of ending them ends, and what they end with.
TEST_F(CommEngineTest, EachCancelEndsItsOwnSelection) {
  std::thread::id other;
  // The join makes the id readable here. The thread need not live on, as only its id is compared.
  std::thread([&] { other = std::this_thread::get_id(); }).join();
  struct Case {
    const char* name;
    std::function<BOOL(CommEngine&, const OVERLAPPED* mine)> end;
    bool endsMine, endsOthers, endsWrites;
  };
  // CancelIo goes by issuing thread and ends reads and writes alike, CancelIoEx goes by record or
  // takes everything, and the purge goes by direction whoever issued the request.
  const std::vector<Case> cases = {
      {"CancelIo", [](CommEngine& e, const OVERLAPPED*) { e.CancelIo(); return TRUE; }, true, false, true},
      {"CancelIoEx of one record", [](CommEngine& e, const OVERLAPPED* mine) { return e.CancelIoEx(mine); },
       true, false, false},
      {"CancelIoEx of all", [](CommEngine& e, const OVERLAPPED*) { return e.CancelIoEx(nullptr); }, true, true,
       true},
      {"PurgeComm RX abort", [](CommEngine& e, const OVERLAPPED*) { return e.PurgeRequests(PURGE_RXABORT); },
       true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVERLAPPED mine{}, others{}, write{};
    AddRead(mine, 3);
    AddRead(others, 0, other);
    AddWrite(write, 5);
    EXPECT_TRUE(c.end(engine, &mine));
    EXPECT_EQ(IsOverlappedPending(&mine), !c.endsMine);
    EXPECT_EQ(IsOverlappedPending(&others), !c.endsOthers);
    EXPECT_EQ(IsOverlappedPending(&write), !c.endsWrites);
    if (c.endsMine) {
      EXPECT_EQ(StatusOf(mine), ERROR_OPERATION_ABORTED);
      // An aborted request still reports its progress, here the 3 bytes given to AddRead.
      EXPECT_EQ(mine.InternalHigh, 3u) << "what it had moved";
    }
    // The records are locals of this loop pass, so whatever the case left pending has to be ended
    // before they go out of scope.
    engine.Abort(CommEngine::kAll, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(engine.Reads().empty() && engine.Writes().empty());
  }
}

TEST_F(CommEngineTest, CancelIoExOfARecordWithNothingPendingIsNotFound) {
  OVERLAPPED ov{};
  SetLastError(0);
  EXPECT_FALSE(engine.CancelIoEx(&ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // Cancelling everything succeeds even when nothing is pending; only a named record can be not
  // found.
  EXPECT_TRUE(engine.CancelIoEx(nullptr));
  // 0x10 lies just above the four PURGE_ flags, 1 to 8.
  EXPECT_FALSE(engine.PurgeRequests(0x10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CommEngineTest, ARequestSharingItsContextIsStillUsedUntilTheLastLeaves) {
  auto context = std::make_shared<int>(0);
  OVERLAPPED first{}, second{};
  // Built by hand because RequestOn leaves the context null, and this test needs two requests
  // holding the same one.
  engine.Writes().push_back({{&first, std::this_thread::get_id(), context}, buffer, 4, 0});
  engine.Writes().push_back({{&second, std::this_thread::get_id(), context}, buffer, 4, 0});
  StartOverlapped(&first);
  StartOverlapped(&second);
  EXPECT_EQ(engine.PendingWriteBytes(), 8u);
  // Stands in for a backend that has written all 4 bytes; the engine copies the count to
  // InternalHigh.
  engine.Writes().front().done = 4;
  engine.CompleteFrontWrite(ERROR_SUCCESS);
  EXPECT_EQ(first.InternalHigh, 4u);
  // The second write still holds the context, so it counts as used until that one completes too.
  EXPECT_TRUE(engine.Uses(context));
  engine.CompleteFrontWrite(ERROR_SUCCESS);
  EXPECT_FALSE(engine.Uses(context));
  EXPECT_EQ(recorder.completing, (std::vector<const OVERLAPPED*>{&first, &second}));
}

TEST(EscapeDecoding, LinesThatHandshakingDrivesAreNotTheCallersToSet) {
  DCB dcb = DefaultDcb();
  const auto decoded = [&](DWORD func) { return DecodeEscape(func, dcb).has_value(); };
  EXPECT_TRUE(decoded(SETRTS) && decoded(SETDTR) && decoded(SETBREAK) && decoded(SETXOFF) && decoded(RESETDEV));
  // The control field is cleared before the new value is put in, since OR alone would mix it with
  // the default.
  dcb.Flags = (dcb.Flags & ~DCB_fRtsControlMask) | (RTS_CONTROL_TOGGLE << DCB_fRtsControlShift);
  dcb.Flags = (dcb.Flags & ~DCB_fDtrControlMask) | (DTR_CONTROL_HANDSHAKE << DCB_fDtrControlShift);
  // Both directions are refused once handshaking drives a line, which is why one line is tried
  // with its set function and the other with its clear function.
  EXPECT_FALSE(decoded(SETRTS));
  EXPECT_FALSE(decoded(CLRDTR));
  EXPECT_TRUE(decoded(SETXON));
  SetLastError(0);
  // CLRBREAK is the highest function code, so the next number is unknown.
  EXPECT_FALSE(decoded(CLRBREAK + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Setting and clearing a break share one kind and differ only in the on flag.
  const auto escape = DecodeEscape(CLRBREAK, dcb);
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->kind, Escape::kBreak);
  EXPECT_FALSE(escape->on);
}

}  // namespace
}  // namespace kep::os::detail
