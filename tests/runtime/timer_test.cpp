// TKepTimer seen from the window it serves: which WM_TIMER messages arrive,
// and when. A second timer with the same id, started on the window directly,
// shows whether the component made a platform call: any KillTimer or
// SetTimer of id 1 stops or restarts it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kep/classes.h"
#include "kep/os.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::PumpFor;
using test::PumpUntil;
using Clock = std::chrono::steady_clock;

// Timers must never fire early; the clock's reading may lag the platform's by
// a little.
constexpr auto kEarlyTolerance = 2ms;

// A hidden window of the test thread that notes the WM_TIMER messages it gets.
class TimerWindow {
 public:
  TimerWindow() : handle_(AllocateHWnd([this](TMessage& Message) { Note(Message); })) {}
  ~TimerWindow() { DeallocateHWnd(handle_); }
  TimerWindow(const TimerWindow&) = delete;
  TimerWindow& operator=(const TimerWindow&) = delete;

  os::HWND Handle() const { return handle_; }
  size_t Ticks() const { return ticks_.size(); }
  Clock::time_point TickTime(size_t i) const { return ticks_.at(i); }
  const std::vector<uint32_t>& TimerIds() const { return ids_; }

  bool WaitForTicks(size_t n, std::chrono::milliseconds timeout = 3s) {
    return PumpUntil([&] { return Ticks() >= n; }, timeout);
  }
  // True when no WM_TIMER arrives while pumping for Duration.
  bool StaysQuiet(std::chrono::milliseconds duration) {
    const size_t before = Ticks();
    PumpFor(duration);
    return Ticks() == before;
  }

 private:
  void Note(TMessage& Message) {
    if (Message.Msg != os::WM_TIMER) return;
    ticks_.push_back(Clock::now());
    ids_.push_back(Message.WParam);
  }

  os::HWND handle_;
  std::vector<Clock::time_point> ticks_;
  std::vector<uint32_t> ids_;
};

class TimerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TKepTimer> MakeTimer() {
    auto timer = std::make_unique<TKepTimer>();
    timer->SetHandle(window.Handle());
    return timer;
  }
  // Starts timer id 1 on the window behind the component's back.
  void StartForeignTimer(uint32_t interval) {
    ASSERT_NE(os::SetTimer(window.Handle(), 1, interval, nullptr), 0u);
  }

  TimerWindow window;
};

TEST_F(TimerTest, NewTimerIsIdleWithEveryFieldZero) {
  TKepTimer timer;
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 0u);
  EXPECT_EQ(timer.Handle(), nullptr);
  timer.SetHandle(window.Handle());
  EXPECT_EQ(timer.Handle(), window.Handle());
  EXPECT_TRUE(window.StaysQuiet(50ms));
}

TEST_F(TimerTest, RunsOnlyWhileEnabledWithAnInterval) {
  auto timer = MakeTimer();
  timer->SetEnabled(true);
  EXPECT_TRUE(window.StaysQuiet(60ms)) << "enabled with interval 0 must start nothing";

  timer->SetInterval(10);
  ASSERT_TRUE(window.WaitForTicks(3)) << "a nonzero interval starts the enabled timer";
  EXPECT_EQ(window.TimerIds(), (std::vector<uint32_t>{1, 1, 1}));

  timer->SetInterval(0);
  EXPECT_TRUE(timer->Enabled());
  EXPECT_TRUE(window.StaysQuiet(60ms)) << "interval 0 stops the timer";

  timer->SetInterval(10);
  ASSERT_TRUE(window.WaitForTicks(4));
  timer->SetEnabled(false);
  EXPECT_TRUE(window.StaysQuiet(60ms));
}

TEST_F(TimerTest, AssigningTheCurrentValueMakesNoPlatformCall) {
  auto timer = MakeTimer();
  StartForeignTimer(10);
  timer->SetEnabled(false);
  timer->SetInterval(0);
  ASSERT_TRUE(window.WaitForTicks(2)) << "a call of KillTimer(id 1) stopped the foreign timer";

  // An effective change kills timer id 1 first, whoever started it.
  timer->SetInterval(25);
  EXPECT_TRUE(window.StaysQuiet(60ms));
}

TEST_F(TimerTest, RepeatingTheCurrentValuesLeavesTheCountdownRunning) {
  auto timer = MakeTimer();
  timer->SetInterval(150);
  timer->SetEnabled(true);
  const auto started = Clock::now();
  // Each of these would restart the countdown if it reached the platform,
  // and the timer would never come due.
  ASSERT_TRUE(PumpUntil(
      [&] {
        timer->SetEnabled(true);
        timer->SetInterval(150);
        return window.Ticks() > 0;
      },
      3s));
  EXPECT_GE(window.TickTime(0) - started, 150ms - kEarlyTolerance);
}

// Every effective change starts a full interval anew.
struct Restart {
  const char* name;
  uint32_t newInterval;
  void (*apply)(TKepTimer& Timer, uint32_t NewInterval);
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class TimerRestartTest : public TimerTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(TimerRestartTest, ChangeStartsAFullIntervalAnew) {
  auto timer = MakeTimer();
  timer->SetInterval(120);
  timer->SetEnabled(true);
  PumpFor(60ms);
  ASSERT_EQ(window.Ticks(), 0u);

  const auto changed = Clock::now();
  GetParam().apply(*timer, GetParam().newInterval);
  ASSERT_TRUE(window.WaitForTicks(2));
  const auto period = std::chrono::milliseconds(GetParam().newInterval);
  // Without the restart the first tick would come 60 ms after the change.
  EXPECT_GE(window.TickTime(0) - changed, period - kEarlyTolerance);
  // Ticks are due one period after the previous due time, so a late first
  // dispatch shortens the gap to the second: measure both from the change.
  EXPECT_GE(window.TickTime(1) - changed, 2 * period - kEarlyTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TimerRestartTest,
    ::testing::Values(
        Restart{"LongerInterval", 130, [](TKepTimer& timer, uint32_t v) { timer.SetInterval(v); }},
        Restart{"ShorterInterval", 90, [](TKepTimer& timer, uint32_t v) { timer.SetInterval(v); }},
        Restart{"DisableEnable", 120,
                [](TKepTimer& timer, uint32_t) {
                  timer.SetEnabled(false);
                  timer.SetEnabled(true);
                }}),
    [](const ::testing::TestParamInfo<Restart>& p) { return std::string(p.param.name); });

TEST_F(TimerTest, ShortenedIntervalTakesEffectAtOnce) {
  auto timer = MakeTimer();
  timer->SetInterval(60000);
  timer->SetEnabled(true);
  timer->SetInterval(20);
  EXPECT_TRUE(window.WaitForTicks(2, 3s));
}

TEST_F(TimerTest, DestroyingARunningTimerStopsIt) {
  auto timer = MakeTimer();
  timer->SetInterval(10);
  timer->SetEnabled(true);
  ASSERT_TRUE(window.WaitForTicks(1));
  timer.reset();
  EXPECT_TRUE(window.StaysQuiet(60ms));
}

TEST_F(TimerTest, DestroyingATimerThatNeverRanStillKillsTimerOne) {
  auto timer = MakeTimer();
  StartForeignTimer(10);
  ASSERT_TRUE(window.WaitForTicks(1));
  timer.reset();
  EXPECT_TRUE(window.StaysQuiet(60ms));
}

TEST_F(TimerTest, FailedStartRaisesAndKeepsTheNewValue) {
  // A window that no longer exists takes no timer.
  const os::HWND gone = AllocateHWnd(nullptr);
  DeallocateHWnd(gone);
  TKepTimer timer;
  timer.SetHandle(gone);
  timer.SetInterval(10);

  try {
    timer.SetEnabled(true);
    FAIL() << "nothing raised";
  } catch (const EOutOfResources& e) {
    EXPECT_STREQ(e.what(), "TKepTimer: No timers available");
  }
  EXPECT_TRUE(timer.Enabled());
  // The same value again is no change, so there is no retry.
  EXPECT_NO_THROW(timer.SetEnabled(true));
  // A change of the other value retries, and fails again.
  EXPECT_THROW(timer.SetInterval(20), EOutOfResources);
  EXPECT_EQ(timer.Interval(), 20u);
}

}  // namespace
}  // namespace kep
