// Waiting for events, their attached poll sources and one extra descriptor in
// a single poll(). Nothing here loops while idle: every pass blocks in poll
// until a descriptor is ready, a source's slice or the time-out runs out;
// only a wait right after one that ended quickly polls without blocking for
// a bounded while first (kWatchTime).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "kernel.h"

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

// This thread's last wait ended within kWatchTime: the next one looks at
// what it waits for without blocking, for that long, before it sleeps.
thread_local bool tLastWaitQuick = false;

// Polls without blocking until a descriptor is ready or `end` has passed: the
// number ready, 0 for none, -1 on an error (errno set). A set event raises its
// descriptor while the wait is its poller, so this sees those too.
int PollWithoutBlocking(std::vector<pollfd>& fds, Clock::time_point end) {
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
  const auto start = Clock::now();
  const auto watchEnd = tLastWaitQuick ? start + kWatchTime : start;
  struct NoteDuration {
    Clock::time_point start;
    ~NoteDuration() { tLastWaitQuick = Clock::now() - start <= kWatchTime; }
  } noteDuration{start};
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

    int ready = timeout != 0 && Clock::now() < watchEnd ? PollWithoutBlocking(fds, watchEnd) : 0;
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
