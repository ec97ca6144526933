// Event objects: an eventfd that is readable exactly while the event is
// signalled, so that one poll() waits for events and descriptors together.
#include <sys/eventfd.h>

#include <cerrno>
#include <new>
#include <system_error>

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

Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset),
      fd_(eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)),
      signaled_(initialState) {
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(stateLock_);
  if (signaled_.load(std::memory_order_relaxed)) return;
  // Release: what the setter wrote before is visible to whoever acquires.
  signaled_.store(true, std::memory_order_release);
  RaiseEventFd(fd_.Get());
}

void Event::Reset() {
  std::lock_guard lock(stateLock_);
  if (!signaled_.load(std::memory_order_relaxed)) return;
  signaled_.store(false, std::memory_order_relaxed);
  DrainEventFd(fd_.Get());
}

bool Event::IsSet() const { return signaled_.load(std::memory_order_acquire); }

bool Event::TryAcquire() {
  if (manualReset_) return IsSet();
  std::lock_guard lock(stateLock_);
  if (!signaled_.load(std::memory_order_acquire)) return false;
  signaled_.store(false, std::memory_order_relaxed);
  DrainEventFd(fd_.Get());
  return true;
}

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
