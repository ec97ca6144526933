#include "window_wake.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "kept_sources.h"
#include "kernel.h"

namespace kep::os::detail {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while word holds `asleep`, until a wake or the absolute time on the
// monotonic clock (null: no limit). FALSE once that time has passed.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t asleep, const timespec* until) {
  const long result = syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE, asleep, until,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
  // EAGAIN: the word changed first; EINTR: a signal; both look at it again.
  return result == 0 || errno != ETIMEDOUT;
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  // Fails only for a bad address, which the word is not.
  (void)syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// steady_clock is CLOCK_MONOTONIC, the futex's clock.
timespec MonotonicTimespec(WakeSignal::Clock::time_point at) {
  const auto sinceEpoch = std::max(at.time_since_epoch(), WakeSignal::Clock::duration::zero());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count())};
}

// Marks the sources as in the calling thread's care for its lifetime, and
// holds those that want to be polled.
class Care {
 public:
  explicit Care(std::span<const std::shared_ptr<CaredSource>> sources) {
    for (const auto& source : sources) {
      if (source->BeginCare()) wanting_.push_back(source);
    }
  }
  ~Care() {
    for (const auto& source : wanting_) source->EndCare();
  }
  Care(const Care&) = delete;
  Care& operator=(const Care&) = delete;
  std::span<const std::shared_ptr<CaredSource>> Wanting() const { return wanting_; }

 private:
  std::vector<std::shared_ptr<CaredSource>> wanting_;
};

}  // namespace

std::optional<WakeSignal> WakeSignal::Create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    FailErrno();
    return std::nullopt;
  }
  return WakeSignal(fd);
}

WakeSignal::WakeSignal(WakeSignal&& other) noexcept
    : fd_(std::move(other.fd_)), state_(other.state_.load()), fdRaised_(other.fdRaised_) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::Raise() {
  switch (state_.exchange(kRaised)) {
    case kOwnerAsleep:
      FutexWakeOne(state_);
      return;
    case kOwnerPolling:
      RaiseFd();
      return;
    default:
      // Lowered: the owner is awake and looks at the queue before it waits;
      // raised: its raiser has woken whoever waits.
      return;
  }
}

void WakeSignal::RaiseFd() {
  std::lock_guard lock(fdLock_);
  if (fdRaised_) return;
  // Cannot fail: the counter is 0 before this write.
  (void)eventfd_write(fd_.Get(), 1);
  fdRaised_ = true;
}

void WakeSignal::Lower() {
  state_.exchange(kLowered);
  std::lock_guard lock(fdLock_);
  if (!fdRaised_) return;
  eventfd_t count = 0;
  // Cannot fail: the counter is not 0.
  (void)eventfd_read(fd_.Get(), &count);
  fdRaised_ = false;
}

void WakeSignal::BeginFdPoll() {
  uint32_t expected = kLowered;
  if (state_.compare_exchange_strong(expected, kOwnerPolling)) return;
  // Raised since the owner lowered it: the poll must not block.
  RaiseFd();
}

void WakeSignal::EndFdPoll() {
  uint32_t expected = kOwnerPolling;
  // Fails when raised meanwhile, which the next Lower takes back.
  state_.compare_exchange_strong(expected, kLowered);
}

void WakeSignal::WaitUntil(std::optional<Clock::time_point> deadline, Outlook outlook,
                           std::span<const std::shared_ptr<CaredSource>> inCare) {
  const auto start = Clock::now();
  // Nothing to wait for: not one of the site's waits.
  if (deadline && start >= *deadline) return;
  WaitWatch& watch = watches_[outlook == Outlook::kExchange ? 1 : 0];
  struct NoteDuration {
    WaitWatch& watch;
    Clock::time_point start;
    ~NoteDuration() { watch.Note(Clock::now() - start); }
  } noteDuration{watch, start};
  // Also while it watches: work left to it is done once the watch ends.
  const Care care(inCare);
  const auto budget = watch.Budget();
  if (budget > Clock::duration::zero()) {
    const auto end = deadline ? std::min(start + budget, *deadline) : start + budget;
    if (WatchUntil(end, [&] { return state_.load(std::memory_order_relaxed) != kLowered; })) return;
  }
  if (deadline && Clock::now() >= *deadline) return;
  if (care.Wanting().empty())
    Sleep(deadline);
  else
    PollBeside(deadline, care.Wanting());
}

void WakeSignal::Sleep(std::optional<Clock::time_point> deadline) {
  uint32_t expected = kLowered;
  // Raised since the owner lowered it: the queue has changed.
  if (state_.compare_exchange_strong(expected, kOwnerAsleep) || expected == kOwnerAsleep) {
    const timespec until = deadline ? MonotonicTimespec(*deadline) : timespec{};
    while (state_.load() == kOwnerAsleep) {
      if (!FutexWait(state_, kOwnerAsleep, deadline ? &until : nullptr)) {
        // Awake again: a Raise from now on only stores the word.
        expected = kOwnerAsleep;
        state_.compare_exchange_strong(expected, kLowered);
        break;
      }
    }
  }
}

void WakeSignal::PollBeside(std::optional<Clock::time_point> deadline,
                            std::span<const std::shared_ptr<CaredSource>> sources) {
  std::vector<pollfd> fds(sources.size() + 1);
  for (;;) {
    fds[0] = {fd_.Get(), POLLIN, 0};
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    for (size_t i = 0; i < sources.size(); ++i) sources[i]->PrepareCare(fds[i + 1]);
    BeginFdPoll();
    const int ready = poll(fds.data(), fds.size(), timeout);
    EndFdPoll();
    // Raised: the caller lowers it, which also clears the descriptor.
    if (state_.load() != kLowered) return;
    // A poll that cannot be made (no memory for it) leaves the sources to
    // the thread's next call.
    if (ready < 0 && errno != EINTR) return Sleep(deadline);
    if (deadline && Clock::now() >= *deadline) return;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (fds[i + 1].revents != 0) sources[i]->PumpCare();
    }
  }
}

}  // namespace kep::os::detail
