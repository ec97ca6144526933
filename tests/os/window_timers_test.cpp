// The timer bookkeeping of a thread's queue, with made-up times.
#include "window_timers.h"

#include <gtest/gtest.h>

#include <string>

namespace kep::os::detail {
namespace {

using namespace std::chrono_literals;
using Clock = TimerList::Clock;

// Names a table row's test after the row.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& row) {
  // Googletest builds the test's name from this string, so a row's name must be unique in its
  // suite and hold no spaces or punctuation.
  return row.param.name;
}

// Made-up handles, with no real window behind them. They must differ from each other and from
// null, which a filter reads as any window.
const HWND kWindowA = reinterpret_cast<HWND>(0x10010);
const HWND kWindowB = reinterpret_cast<HWND>(0x10020);
const MessageFilter kAnything{};

class TimerListTest : public ::testing::Test {
 protected:
  // Read once per test. Every other time is an offset from it, so no test has to sleep.
  const Clock::time_point start_ = Clock::now();
  TimerList timers_;

  // `at` counts from start_, not from the previous call. By default a successful call uses up the
  // expiry, so the order of calls within a test matters.
  std::optional<TimerList::Expiry> Take(Clock::duration at, const MessageFilter& filter = kAnything,
                                        bool remove = true) {
    return timers_.TakeDue(filter, start_ + at, remove);
  }
};

TEST_F(TimerListTest, NothingIsDueBeforeOneInterval) {
  timers_.Set(kWindowA, 1, 20ms, start_);
  EXPECT_FALSE(Take(19ms));
  EXPECT_FALSE(timers_.AnyDue(start_ + 19ms));
  EXPECT_EQ(timers_.NextDue(kAnything), start_ + 20ms);
  const auto due = Take(20ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->window, kWindowA);
  EXPECT_EQ(due->id, 1u);
}

TEST_F(TimerListTest, OneExpiryPendingHowEverLateItIsTaken) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  // Five periods have passed: one WM_TIMER, not five.
  ASSERT_TRUE(Take(55ms));
  EXPECT_FALSE(Take(55ms));
  // The cadence is kept: the next one is at the next period boundary.
  EXPECT_EQ(timers_.NextDue(kAnything), start_ + 60ms);
}

TEST_F(TimerListTest, LookingWithoutRemovingLeavesTheExpiry) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  EXPECT_TRUE(Take(10ms, kAnything, false));
  EXPECT_TRUE(Take(10ms, kAnything, false));
  // This call removes the expiry the two looks left in place, so the next one at the same moment
  // finds nothing.
  EXPECT_TRUE(Take(10ms));
  EXPECT_FALSE(Take(10ms));
}

TEST_F(TimerListTest, NextExpiryIsOneIntervalAfterTheLastOne) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  ASSERT_TRUE(Take(13ms));
  // Due at 10ms but taken at 13ms: the next is at 20ms, not 23ms, so late handling doesn't make
  // the timer drift.
  EXPECT_EQ(timers_.NextDue(kAnything), start_ + 20ms);
}

TEST_F(TimerListTest, SettingAgainReplacesAndRestartsTheCountdown) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  // The new countdown runs from this call: 5ms + 30ms = 35ms. Had the old timer survived, the look
  // at 34ms would find it, due since 10ms.
  timers_.Set(kWindowA, 1, 30ms, start_ + 5ms);
  EXPECT_FALSE(Take(34ms));
  ASSERT_TRUE(Take(35ms));
  EXPECT_FALSE(Take(35ms)) << "the old timer must be gone, not kept beside the new one";
}

TEST_F(TimerListTest, KilledTimersLeaveNoExpiryBehind) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  timers_.Set(kWindowA, 2, 10ms, start_);
  timers_.Set(kWindowB, 1, 10ms, start_);
  EXPECT_TRUE(timers_.Kill(kWindowA, 1));
  EXPECT_FALSE(timers_.Kill(kWindowA, 1));
  timers_.KillAll(kWindowB);
  // By 50ms all three timers would have been due, so finding just id 2 shows that both ways of
  // killing worked.
  const auto due = Take(50ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->window, kWindowA);
  EXPECT_EQ(due->id, 2u);
  EXPECT_FALSE(Take(50ms));
  // Taking an expiry doesn't end its timer, so there is still one to kill here.
  EXPECT_TRUE(timers_.Kill(kWindowA, 2));
  EXPECT_FALSE(timers_.NextDue(kAnything));
}

TEST_F(TimerListTest, TheLongestDueComesFirst) {
  // Set in the opposite order to their due times, so returning timers in the order they were set
  // would fail.
  timers_.Set(kWindowA, 1, 30ms, start_);
  timers_.Set(kWindowB, 7, 10ms, start_);
  auto due = Take(40ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, 7u);
  due = Take(40ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, 1u);
}

struct FilterCase {
  const char* name;
  MessageFilter filter;
  bool matches;
};

class TimerFilterTest : public TimerListTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(TimerFilterTest, FilterDecidesWhichTimersCount) {
  timers_.Set(kWindowA, 1, 10ms, start_);
  const FilterCase& c = GetParam();
  // Looks without removing, so NextDue is asked about the same untouched timer and must agree with
  // TakeDue on the filter.
  EXPECT_EQ(Take(10ms, c.filter, false).has_value(), c.matches);
  EXPECT_EQ(timers_.NextDue(c.filter).has_value(), c.matches);
}

// A 0, 0 range lets every message through. Otherwise both ends are inclusive: WM_TIMER to WM_TIMER
// matches, while ranges ending one below or starting one above don't.
INSTANTIATE_TEST_SUITE_P(
    Filters, TimerFilterTest,
    ::testing::Values(FilterCase{"AnyWindowAnyMessage", {nullptr, 0, 0}, true},
                      FilterCase{"ItsWindow", {kWindowA, 0, 0}, true},
                      FilterCase{"OtherWindow", {kWindowB, 0, 0}, false},
                      FilterCase{"ThreadMessagesOnly", {kThreadMessagesOnly, 0, 0}, false},
                      FilterCase{"JustWmTimer", {nullptr, WM_TIMER, WM_TIMER}, true},
                      FilterCase{"RangeAroundWmTimer", {nullptr, WM_NULL + 1, WM_USER}, true},
                      FilterCase{"RangeBelowWmTimer", {nullptr, WM_NULL + 1, WM_TIMER - 1}, false},
                      FilterCase{"RangeAboveWmTimer", {nullptr, WM_TIMER + 1, WM_USER}, false}),
    CaseName<FilterCase>);

}  // namespace
}  // namespace kep::os::detail
