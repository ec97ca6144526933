// The kernel objects of every backend: events, waits, handles, last error,
// overlapped records and port names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "host.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "kernel_objects.h"
#include "os_handles.h"

namespace {

using namespace kep::os;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kep::test::Handle;
using kep::test::kSentinel;
using kep::test::MakeEvent;
using kep::test::Signalled;

// ---- events ------------------------------------------------------------------

TEST(Events, ManualResetStaysSignalledUntilReset) {
  const Handle event = MakeEvent(true, false);
  EXPECT_FALSE(Signalled(event.Get()));
  ASSERT_TRUE(SetEvent(event.Get()));
  // Asked twice because looking is itself a wait: it would consume an auto-reset signal but must
  // leave this one set.
  EXPECT_TRUE(Signalled(event.Get()));
  EXPECT_TRUE(Signalled(event.Get()));
  ASSERT_TRUE(ResetEvent(event.Get()));
  EXPECT_FALSE(Signalled(event.Get()));
}

TEST(Events, AutoResetIsConsumedByTheWaitThatReturnsIt) {
  // Created signalled, so the first check succeeds without any SetEvent.
  const Handle event = MakeEvent(false, true);
  EXPECT_TRUE(Signalled(event.Get()));
  EXPECT_FALSE(Signalled(event.Get()));
  ASSERT_TRUE(SetEvent(event.Get()));
  ASSERT_TRUE(SetEvent(event.Get()));  // setting twice is still one signal
  EXPECT_TRUE(Signalled(event.Get()));
  EXPECT_FALSE(Signalled(event.Get()));
}

TEST(Events, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  const Handle first = MakeEvent(false, false);
  const Handle second = MakeEvent(false, true);
  const Handle third = MakeEvent(false, true);
  const HANDLE handles[] = {first.Get(), second.Get(), third.Get()};
  // The first wait takes index 1 and must leave index 2 signalled for the second; the third finds
  // nothing. Had the first wait consumed both, the second would time out.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Events, TimeOutComesAfterTheTimeAndNotLongAfter) {
  const Handle event = MakeEvent(true, false);
  // 0 only tests the event. The lower bound catches a time-out rounded down; the two seconds above
  // it leave room for a loaded machine.
  for (const DWORD ms : {0u, 1u, 30u}) {
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event.Get(), ms), WAIT_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(ms));
    EXPECT_LT(waited, std::chrono::milliseconds(ms) + 2s);
  }
}

TEST(Events, SetOnAnotherThreadWakesAnEndlessWait) {
  const Handle event = MakeEvent(false, false);
  const Handle other = MakeEvent(true, false);
  int plain = 0;
  std::thread setter([&] {
    plain = 42;  // published by SetEvent, read after the wait (the thread sanitizer checks)
    SetEvent(event.Get());
  });
  // The first event is never set, so the result must name the second one, at index 1.
  const HANDLE handles[] = {other.Get(), event.Get()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(plain, 42);
  setter.join();
}

// Two threads pass a turn back and forth, each setting the other's event and
// then waiting for its own, so that the Sets land before a waiter's test,
// between its test and its poll, and during the poll. A lost wake-up leaves a
// side waiting out its time-out.
class EventHandOver : public ::testing::TestWithParam<bool> {};

// One round is two turns: this thread counts and sets ping, the partner wakes, counts and sets
// pong. Only the side whose event was set touches the counter, so a plain int is enough.
TEST_P(EventHandOver, NoWakeUpIsLostOverManyRounds) {
  const bool manualReset = GetParam();
  const Handle ping = MakeEvent(manualReset, false);
  const Handle pong = MakeEvent(manualReset, false);
  // Never set; the other wait takes the several-handle path.
  const Handle idle = MakeEvent(true, false);
  constexpr int kRounds = 20000;
  const auto await = [&](HANDLE own, bool withIdle) {
    const HANDLE handles[] = {idle.Get(), own};
    const DWORD result = withIdle ? WaitForMultipleObjects(2, handles, FALSE, kep::test::kPatienceMs)
                                  : WaitForSingleObject(own, kep::test::kPatienceMs);
    // Cleared before this side hands the turn back. The other side sets this event again only
    // after that, so the reset cannot erase a new signal.
    if (manualReset) ResetEvent(own);
    return result == (withIdle ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0);
  };
  int turns = 0;  // handed over by the events alone (the thread sanitizer checks)
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Giving up on a time-out lets the join below finish; the other side then times out as well.
      if (!await(ping.Get(), true)) break;
      ++turns;
      SetEvent(pong.Get());
    }
  });
  // Declared outside the loop because the checks need the round at which it stopped; a failed wait
  // leaves it at the number of complete rounds.
  int round = 0;
  for (; round < kRounds; ++round) {
    ++turns;
    SetEvent(ping.Get());
    if (!await(pong.Get(), false)) break;
  }
  // Both counters are compared only after the partner has ended, since it may still be counting
  // until then.
  partner.join();
  EXPECT_EQ(round, kRounds) << "a wake-up was lost";
  // A full run gives 2 * 20000 = 40000. If a ping is lost after five complete rounds, this side
  // has already counted its sixth turn: 2 * 5 + 1 = 11.
  EXPECT_EQ(turns, 2 * round + (round < kRounds ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Events, EventHandOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                           return kind.param ? "ManualReset" : "AutoReset";
                         });

TEST(Events, UnsupportedRequestsFailExplicitly) {
  // Already signalled, so a wait that overlooked the bad argument would succeed and be noticed.
  const Handle event = MakeEvent(true, true);
  const HANDLE handles[] = {event.Get()};
  // Waiting for all is refused even for a single handle, where it would mean the same as waiting
  // for any.
  EXPECT_EQ(WaitForMultipleObjects(1, handles, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WaitForMultipleObjects(0, handles, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One handle more than the limit; repeating the same event is enough to reach the count.
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event.Get());
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(tooMany.size()), tooMany.data(), FALSE, 0),
            WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// ---- handles -----------------------------------------------------------------

TEST(Handles, ClosedHandleStaysInvalidAndIsNotReused) {
#ifdef _WIN32
  // kernel32 gives a closed event's value to the next object soon; the
  // component keeps no handle past its close, which is what makes that safe.
  GTEST_SKIP() << "kernel32 reuses the values of closed handles";
#endif
  // A bare handle and not the owning Handle, because the test closes it itself and goes on using
  // the value.
  const HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  std::set<HANDLE> later;
  // Each handle is closed at once, giving its value a chance to come back in the next round. The
  // set also catches reuse among the later handles, not just of the first one.
  for (int i = 0; i < 100; ++i) {
    const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(h, closed);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(later.insert(h).second);
    CloseHandle(h);
  }
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Neither of the two values that stand for no handle may be accepted as something to close.
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

// An object that is neither an event nor a port, and that counts how often it is closed. The
// counter lives outside because the test reads it after the handle is gone, so it must outlive the
// object.
class CountedObject final : public detail::KernelObject {
 public:
  explicit CountedObject(std::atomic<int>& closes) : closes_(closes) {}
  void OnClose() override { ++closes_; }

 private:
  std::atomic<int>& closes_;
};

TEST(Handles, EveryCallChecksTheKindOfObject) {
  std::atomic<int> closes{0};
  const HANDLE h = detail::InsertObject(std::make_shared<CountedObject>(closes));
  // The handle is valid here; each call has to fail because the object behind it is of the wrong
  // kind.
  EXPECT_FALSE(SetEvent(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DCB dcb{};
  EXPECT_FALSE(GetCommState(h, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The same the other way round: a real event is not a port.
  const Handle event = MakeEvent(true, false);
  EXPECT_FALSE(GetCommState(event.Get(), &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closes, 1);
  // The second close must fail without running OnClose again.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(closes, 1);
}

// ---- last error ----------------------------------------------------------------

TEST(LastError, SuccessLeavesItUntouched) {
  // Set once for the whole sequence, so that a write to the last error by any of the calls shows
  // at the end. The wait that times out belongs to it: a time-out is a result, not an error.
  SetLastError(kSentinel);
  const HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), kSentinel);
}

TEST(LastError, BelongsToTheCallingThread) {
  SetLastError(1234);
  std::thread other([] {
    // A new thread starts from success and does not inherit 1234, and its own 5678 must not reach
    // the creator.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(5678);
  });
  other.join();
  EXPECT_EQ(GetLastError(), 1234u);
}

// ---- overlapped records -----------------------------------------------------------

TEST(Overlapped, StartThenCompleteHandsOverStatusAndCount) {
  // Starts signalled, so that the check after StartOverlapped proves that starting resets the
  // event.
  const Handle event = MakeEvent(true, true);
  OVERLAPPED ov{};
  ov.hEvent = event.Get();
  detail::StartOverlapped(&ov);
  EXPECT_EQ(ov.Internal, ERROR_IO_PENDING);
  EXPECT_FALSE(Signalled(event.Get()));
  EXPECT_TRUE(detail::IsOverlappedPending(&ov));
  // While the operation is pending the count must be left alone, which the sentinel makes visible.
  DWORD count = kSentinel;
  EXPECT_FALSE(detail::OverlappedResult(&ov, &count));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(count, kSentinel);

  // Completed as aborted but with 7 bytes moved: the result is a failure and must still hand over
  // the count.
  std::thread completer([&] { detail::CompleteOverlapped(&ov, ERROR_OPERATION_ABORTED, 7); });
  EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
  completer.join();
  EXPECT_FALSE(detail::OverlappedResult(&ov, &count));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 7u);

  // A record without an event can be started and completed too; its result is then read without a
  // wait.
  OVERLAPPED plain{};  // no event
  detail::StartOverlapped(&plain);
  detail::CompleteOverlapped(&plain, ERROR_SUCCESS, 3);
  SetLastError(kSentinel);
  EXPECT_TRUE(detail::OverlappedResult(&plain, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(GetLastError(), kSentinel);
}

// ---- memory ---------------------------------------------------------------------

TEST(Memory, ABlockIsZeroedWritableAndGivenBackOnce) {
  constexpr SIZE_T kSize = (SIZE_T{3} << 20) + 5;  // not a whole number of pages
  auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr) << GetLastError();
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[kSize / 2], 0);
  // The size is 3145728 + 5, so the last index, 3145732, lies in a page that is only partly asked
  // for. A size rounded down to whole pages would leave it outside the block.
  EXPECT_EQ(block[kSize - 1], 0);
  std::memset(block, 0xA5, kSize);
  EXPECT_EQ(block[kSize - 1], 0xA5);
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
  // The sentinel shows that the second release sets an error of its own.
  SetLastError(kSentinel);
  EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE));
  // Wine's kernel32 says ERROR_INVALID_PARAMETER of a block that is gone.
  EXPECT_EQ(GetLastError(), kep::test::RunningUnderWine() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ADDRESS);
}

TEST(Memory, CallsOutsideWhatEveryBackendHasAreRefused) {
  static uint8_t somewhere[4096];
  // Each row breaks one rule: an address chosen by the caller, a size of zero, a commit without a
  // reserve, and a protection other than read and write.
  const struct {
    void* address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
  } allocations[] = {
      {somewhere, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
      {nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
      {nullptr, 4096, MEM_COMMIT, PAGE_READWRITE},
      {nullptr, 4096, MEM_COMMIT | MEM_RESERVE, 0x02 /* PAGE_READONLY */},
  };
  for (const auto& row : allocations) {
    SetLastError(kSentinel);
    EXPECT_EQ(VirtualAlloc(row.address, row.size, row.type, row.protect), nullptr) << row.size << " " << row.type;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  void* const block = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(block, nullptr);
  SetLastError(kSentinel);
  // A release takes size 0, even where the size given is the right one. The refused calls must
  // leave the block allocated, or the last release would fail.
  EXPECT_FALSE(VirtualFree(block, 4096, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VirtualFree(block, 0, 0x4000 /* MEM_DECOMMIT */));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
}

// ---- port names -----------------------------------------------------------------

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  // A variable that did not exist is removed again and not set to empty, so code that tells the
  // two apart sees the state from before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would put the old value back a second time, perhaps over a newer one.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(PortNames, EnvironmentBeatsSetPathBeatsSimulation) {
  // Without this the default table could supply a path and hide the case of a port that nothing
  // maps.
  ScopedEnv defaultsOff("KEP_COM_DEFAULTS", "0");
  EXPECT_EQ(PortPath(901), "");
  sim::Device device(901);
  EXPECT_EQ(PortPath(901), "sim:901");
  SetPortPath(901, "/dev/set");
  EXPECT_EQ(PortPath(901), "/dev/set");
  {
    ScopedEnv env("KEP_COM901", "/dev/env");
    EXPECT_EQ(PortPath(901), "/dev/env");
  }
  {
    // An empty variable counts as not set: the lookup goes on to the set path and does not end
    // with no path.
    ScopedEnv empty("KEP_COM901", "");
    EXPECT_EQ(PortPath(901), "/dev/set");
  }
  // An empty path removes the mapping, which brings the simulated device back into view and leaves
  // nothing for later tests.
  SetPortPath(901, "");
  EXPECT_EQ(PortPath(901), "sim:901");
}

#ifndef _WIN32
// Windows' table (none): tests/win/default_ports_test.cpp.
TEST(PortNames, DefaultTable) {
  ScopedEnv defaultsOn("KEP_COM_DEFAULTS", "1");
  // Three blocks of 32 ports, tested at their edges: 1 to 32 give ttyS(port - 1), 33 to 64
  // ttyUSB(port - 33) and 65 to 96 ttyACM(port - 65). So port 64 gives 64 - 33 = 31, and 97 has no
  // path.
  const struct {
    int32_t port;
    const char* path;
  } rows[] = {
      {1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},   {33, "/dev/ttyUSB0"}, {64, "/dev/ttyUSB31"},
      {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"}, {97, ""},             {0, ""},
      {-1, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(PortPath(row.port), row.path) << "COM" << row.port;
  // Overrides the variable set above until the test ends; the change has to take effect at the
  // next lookup.
  ScopedEnv defaultsOff("KEP_COM_DEFAULTS", "0");
  EXPECT_EQ(PortPath(1), "");
}
#endif

TEST(PortNames, MappedPortsAreAscendingAndUnique) {
  ScopedEnv defaultsOff("KEP_COM_DEFAULTS", "0");
  // Port 905 is mapped here and by SetPortPath below, yet must be listed once.
  ScopedEnv env("KEP_COM905", "/dev/env");
  // Neither this nor the next variable may add a port: one is empty, the other has a leading zero
  // in its number.
  ScopedEnv empty("KEP_COM906", "");
  ScopedEnv notAPort("KEP_COM0907", "/dev/env");
  SetPortPath(903, "/dev/set");
  SetPortPath(905, "/dev/set");
  // Created in descending order, so that the ascending result cannot come from the order of
  // creation.
  sim::Device first(904);
  sim::Device second(902);
  const std::vector<int32_t> expected = {902, 903, 904, 905};
  EXPECT_EQ(MappedPorts(), expected);
  // Set paths stay until they are cleared, unlike the scoped variables.
  SetPortPath(903, "");
  SetPortPath(905, "");
}

TEST(PortNames, PortNumbersAreDecimalWithoutFrills) {
  // 2147483647 is the largest int32_t; one more must be refused and not wrap to a negative port.
  // Zero, leading zeros, signs, trailing characters and empty text are refused as well.
  const struct {
    const char* digits;
    std::optional<int32_t> port;
  } rows[] = {
      {"1", 1},           {"42", 42},      {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {"0", std::nullopt}, {"07", std::nullopt}, {"", std::nullopt},    {"+5", std::nullopt},
      {"5x", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(detail::ParsePortNumber(row.digits), row.port) << row.digits;
}

}  // namespace
