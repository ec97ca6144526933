// Waiting for events, their attached poll sources and one extra descriptor in
// a single poll(). Nothing here loops while idle: every pass blocks in poll
// until a descriptor is ready, a source's slice or the time-out runs out;
// only a wait whose site has recently been answered quickly looks without
// blocking for a bounded while first (WaitWatch).
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "kernel.h"
#include "wait_watch.h"

namespace kep::os::detail {

namespace {

using Clock = std::chrono::steady_clock;

// poll() time-outs: -1 is "no limit".
int ShorterTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Milliseconds until `until`, rounded up so that a wait never wakes early
// and then passes again with a time-out of 0.
int MillisecondsUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// A thread's wait sites, told apart by the first object and whether the wait
// also polls a descriptor; the few a thread uses take turns in a small table.
struct WaitSite {
  HANDLE first = nullptr;
  bool withFd = false;
  WaitWatch watch;
};
thread_local std::array<WaitSite, 4> tSites;
thread_local size_t tNextSite = 0;

WaitWatch& SiteWatch(HANDLE first, bool withFd) {
  for (auto& site : tSites) {
    if (site.first == first && site.withFd == withFd) return site.watch;
  }
  WaitSite& site = tSites[tNextSite];
  tNextSite = (tNextSite + 1) % tSites.size();
  site = WaitSite{first, withFd, WaitWatch{}};
  return site.watch;
}

// Looks without blocking until something is ready or `end` has passed: the
// number ready, 0 for none, -1 on an error (errno set). A wait for events
// alone looks at their words; one that polls a device or a descriptor has to
// ask the kernel. A set event raises its descriptor while the wait is its
// poller, so poll sees those too.
int LookWithoutBlocking(std::vector<pollfd>& fds, const std::vector<std::shared_ptr<Event>>& events,
                        Clock::time_point end) {
  if (fds.size() == events.size()) {
    const auto anySet = [&] {
      return std::any_of(events.begin(), events.end(), [](const auto& e) { return e->IsSet(); });
    };
    // The next pass tests the events; no revents are read.
    return WatchUntil(end, anySet) ? 1 : 0;
  }
  for (;;) {
    const int ready = poll(fds.data(), fds.size(), 0);
    if (ready != 0 || Clock::now() >= end) return ready;
  }
}

struct ActiveSource {
  std::shared_ptr<PollSource> source;
  size_t pollIndex;
  Clock::time_point sliceEnd;
  bool hasSlice;
};

}  // namespace

DWORD WaitForObjectsOrFd(DWORD n, const HANDLE* handles, DWORD milliseconds, int extraFd) {
  if (n > MAXIMUM_WAIT_OBJECTS || (n > 0 && handles == nullptr) || (n == 0 && extraFd < 0)) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Event>> events;
  events.reserve(n);
  for (DWORD i = 0; i < n; ++i) {
    auto event = Lookup<Event>(handles[i]);
    if (!event) return WAIT_FAILED;
    events.push_back(std::move(event));
  }
  const bool infinite = milliseconds == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);

  std::vector<pollfd> fds;
  std::vector<ActiveSource> sources;
  std::vector<Event::Poller> pollers;
  pollers.reserve(n);
  bool extraReady = false;
  bool lastPass = false;
  // Noted only once the wait has not been satisfied at once.
  struct NoteDuration {
    WaitWatch& watch;
    std::optional<Clock::time_point> blockedAt;
    ~NoteDuration() {
      if (blockedAt) watch.Note(Clock::now() - *blockedAt);
    }
  } noteDuration{SiteWatch(n > 0 ? handles[0] : nullptr, extraFd >= 0), std::nullopt};
  Clock::time_point watchEnd{};
  for (;;) {
    // A poller of the events from before their test until the poll is over;
    // a Set by the Pumps below needs no descriptor, as the next pass tests
    // the events again.
    for (const auto& event : events) pollers.emplace_back(*event);
    for (DWORD i = 0; i < n; ++i) {
      if (events[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
    }
    if (extraReady) return WAIT_OBJECT_0 + n;
    if (lastPass) return WAIT_TIMEOUT;

    int timeout = infinite ? -1 : MillisecondsUntil(deadline);
    // At the deadline one more pass with time-out 0 still sees what is ready.
    if (timeout == 0) lastPass = true;
    fds.clear();
    for (const auto& event : events) fds.push_back({event->Fd(), POLLIN, 0});
    if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});
    sources.clear();
    for (const auto& event : events) {
      auto source = event->Source();
      if (!source || std::any_of(sources.begin(), sources.end(),
                                 [&](const ActiveSource& s) { return s.source == source; })) {
        continue;
      }
      pollfd pfd{-1, 0, 0};
      const int slice = source->Prepare(pfd);
      timeout = ShorterTimeout(timeout, slice);
      sources.push_back({std::move(source), fds.size(),
                         Clock::now() + std::chrono::milliseconds(std::max(slice, 0)), slice >= 0});
      fds.push_back(pfd);
    }

    if (!noteDuration.blockedAt && timeout != 0) {
      noteDuration.blockedAt = Clock::now();
      watchEnd = *noteDuration.blockedAt + noteDuration.watch.Budget();
    }
    int ready = timeout != 0 && Clock::now() < watchEnd ? LookWithoutBlocking(fds, events, watchEnd) : 0;
    if (ready == 0) ready = poll(fds.data(), fds.size(), timeout);
    pollers.clear();  // no system call: errno stays poll's
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno();
      return WAIT_FAILED;
    }
    if (extraFd >= 0) {
      const short revents = fds[n].revents;
      if (revents & POLLNVAL) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      extraReady = revents != 0;
    }
    const auto now = Clock::now();
    for (const auto& active : sources) {
      const short revents = fds[active.pollIndex].revents;
      if (revents != 0 || (active.hasSlice && now >= active.sliceEnd)) active.source->Pump(revents);
    }
  }
}

}  // namespace kep::os::detail

namespace kep::os {

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return detail::WaitForObjectsOrFd(1, &hHandle, dwMilliseconds, -1);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (bWaitAll) {
    detail::Fail(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  if (nCount == 0) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return detail::WaitForObjectsOrFd(nCount, lpHandles, dwMilliseconds, -1);
}

}  // namespace kep::os
