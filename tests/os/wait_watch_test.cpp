// When a wait site looks before it sleeps, from the durations of its waits.
#include "wait_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using kep::os::detail::WaitWatch;
using std::chrono::microseconds;

// Notes the pattern in order, as many times as there are rounds, and hands the watch back by
// value. An empty pattern notes nothing, which is how the first row of the table gets a watch
// without history.
WaitWatch AfterWaits(const std::vector<microseconds>& pattern, int rounds) {
  WaitWatch watch;
  for (int i = 0; i < rounds; ++i) {
    for (const auto took : pattern) watch.Note(took);
  }
  return watch;
}

struct Case {
  const char* name;
  std::vector<microseconds> pattern;  // repeated 64 times
  microseconds atLeast;               // 0: no look at all
  microseconds atMost;
};

TEST(WaitWatchTest, LooksOnlyWhereItPaysAndNoLongerThanThePartnerTakes) {
  const std::vector<Case> cases = {
      {"a new site", {}, microseconds(0), microseconds(0)},
      {"answers within 3 us", {microseconds(3)}, microseconds(3), microseconds(8)},
      {"answers after 30 us: sleeping is cheaper", {microseconds(30)}, microseconds(0),
       microseconds(0)},
      {"an idle port", {microseconds(1000000)}, microseconds(0), microseconds(0)},
      {"a slow handler", {microseconds(600)}, microseconds(0), microseconds(0)},
      {"every other wait answered in 2 us", {microseconds(2), microseconds(500)}, microseconds(2),
       microseconds(8)},
      {"one in four answered in 2 us", {microseconds(2), microseconds(500), microseconds(500),
       microseconds(500)}, microseconds(0), microseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget = AfterWaits(c.pattern, 64).Budget();
    // A row with 0 for both bounds leaves exactly zero as the passing budget; the other rows leave
    // a span, for example 3 to 8 us for answers that come within 3 us.
    EXPECT_GE(budget, c.atLeast);
    EXPECT_LE(budget, c.atMost);
    EXPECT_LE(budget, WaitWatch::kMaxWatch);
  }
}

TEST(WaitWatchTest, StopsLookingSoonAfterTheAnswersStopAndStartsAgainWhenTheyCome) {
  WaitWatch watch = AfterWaits({microseconds(3)}, 64);
  ASSERT_GT(watch.Budget(), WaitWatch::Clock::duration::zero());
  int longWaits = 0;
  // The budget is asked again before each note, so longWaits is the number of one-second waits it
  // takes to use up what 64 quick answers had earned.
  while (watch.Budget() > WaitWatch::Clock::duration::zero()) {
    watch.Note(std::chrono::seconds(1));
    ++longWaits;
  }
  EXPECT_LE(longWaits, 8);
  int quickWaits = 0;
  while (watch.Budget() == WaitWatch::Clock::duration::zero()) {
    watch.Note(microseconds(3));
    ++quickWaits;
    // Bounds the loop: a budget that stays at zero fails here after 64 quick answers instead of
    // looping on.
    ASSERT_LE(quickWaits, 64);
  }
}

}  // namespace
