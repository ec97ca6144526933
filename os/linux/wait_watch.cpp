#include "wait_watch.h"

#include <algorithm>

namespace kep::os::detail {

namespace {

using std::chrono::microseconds;

// What a sleep and its wake-up cost in processor time. A partner that takes
// longer to answer costs more to watch for than to sleep through; measured
// under load too, where a watch also takes the processor from the partner.
constexpr microseconds kSleepCost{10};
// A look lasts this much beyond twice the partner's recent answers, for the
// clock's and the scheduler's jitter.
constexpr microseconds kWatchSlack{2};
// Moving averages: each wait weighs 1/2^k.
constexpr int kShareShift = 3;
constexpr int kTookShift = 2;

}  // namespace

WaitWatch::Clock::duration WaitWatch::Budget() const {
  if (quickShare_ == 0) return Clock::duration::zero();
  const Clock::duration budget = std::min<Clock::duration>(kMaxWatch, 2 * quickTook_ + kWatchSlack);
  // A look pays when the sleeps it saves, less the looking until the answer
  // comes, outweigh the looks that see nothing.
  if (quickTook_ >= kSleepCost) return Clock::duration::zero();
  const auto saved = (kSleepCost - quickTook_) * quickShare_;
  const auto wasted = budget * (kOne - quickShare_);
  return saved > wasted ? budget : Clock::duration::zero();
}

void WaitWatch::Note(Clock::duration took) {
  const bool quick = took <= kMaxWatch;
  const uint32_t sample = quick ? kOne : 0;
  quickShare_ = quickShare_ - (quickShare_ >> kShareShift) + (sample >> kShareShift);
  if (quick) quickTook_ += (took - quickTook_) / (1 << kTookShift);
}

}  // namespace kep::os::detail
