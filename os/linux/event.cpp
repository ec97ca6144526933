// Event objects: an eventfd that is readable while the event is signalled
// and polled, so that one poll() waits for events and descriptors together.
#include <sys/eventfd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "kernel.h"

namespace kep::os::detail {

namespace {

// The counter is 0 or 1 (every change holds the state lock), so one read
// clears it.
void DrainEventFd(int fd) {
  eventfd_t value;
  // EAGAIN only when it was already clear.
  (void)eventfd_read(fd, &value);
}

void RaiseEventFd(int fd) {
  // Cannot overflow: the counter is at most 1 before this write.
  (void)eventfd_write(fd, 1);
}

}  // namespace

// An event that starts signalled has had no poller yet, so its descriptor
// starts clear like every other.
Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset),
      fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      signaled_(initialState) {
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(stateLock_);
  if (signaled_.load(std::memory_order_relaxed)) return;
  // Sequentially consistent, against the pollers' count (see Poller); this
  // also releases what the setter wrote before to whoever sees the event set.
  signaled_.store(true);
  if (pollers_.load() > 0) {
    RaiseEventFd(fd_.Get());
    raised_ = true;
  }
}

void Event::Reset() {
  std::lock_guard lock(stateLock_);
  if (!signaled_.load(std::memory_order_relaxed)) return;
  signaled_.store(false, std::memory_order_relaxed);
  DrainIfRaised();
}

bool Event::IsSet() const { return signaled_.load(); }

bool Event::TryAcquire() {
  if (manualReset_) return IsSet();
  std::lock_guard lock(stateLock_);
  if (!signaled_.load()) return false;
  signaled_.store(false, std::memory_order_relaxed);
  DrainIfRaised();
  return true;
}

void Event::DrainIfRaised() {
  if (!raised_) return;
  DrainEventFd(fd_.Get());
  raised_ = false;
}

Event::Poller::Poller(Event& event) : event_(&event) { ++event_->pollers_; }

Event::Poller::~Poller() {
  if (event_ != nullptr) --event_->pollers_;
}

Event::Poller::Poller(Poller&& other) noexcept : event_(std::exchange(other.event_, nullptr)) {}

void Event::AttachSource(std::shared_ptr<PollSource> source) {
  std::lock_guard lock(sourceLock_);
  source_ = std::move(source);
}

void Event::DetachSource(const PollSource* source) {
  std::lock_guard lock(sourceLock_);
  if (source_.get() == source) source_.reset();
}

std::shared_ptr<PollSource> Event::Source() const {
  std::lock_guard lock(sourceLock_);
  return source_;
}

}  // namespace kep::os::detail

namespace kep::os {

using detail::Event;
using detail::Fail;
using detail::Lookup;

HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    const char16_t* lpName) {
  // Security attributes only govern inheritance, which has no meaning here.
  (void)lpEventAttributes;
  if (lpName != nullptr && *lpName != u'\0') {
    Fail(ERROR_NOT_SUPPORTED);  // named events would need a namespace of their own
    return nullptr;
  }
  try {
    return detail::InsertObject(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
  } catch (const std::system_error& e) {
    Fail(detail::ErrorFromErrno(e.code().value()));
    return nullptr;
  } catch (const std::bad_alloc&) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE hEvent) {
  const auto event = Lookup<Event>(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  const auto event = Lookup<Event>(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

}  // namespace kep::os
