// Internal: the emulated kernel objects behind kep/os.h on Linux.
//
// Every HANDLE that kep::os gives out names an entry of one process-wide handle
// table. An entry is an event or an open serial device; every call checks the
// entry's kind first and fails with ERROR_INVALID_HANDLE on a mismatch.
//
// Events are eventfds, so one poll() can wait for events and file descriptors
// together. A device with an overlapped wait pending attaches itself to the
// wait's event as a PollSource: whoever waits for that event also polls the
// device and lets it run its state machine when it is ready. The device is thus
// serviced by the thread that waits for it, with no thread in between.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "kernel_objects.h"
#include "kep/unique_fd.h"

namespace kep::os::detail {

// Something a waiter polls on behalf of an event (see above).
class PollSource {
 public:
  virtual ~PollSource() = default;
  // Fills pfd (fd -1 for none) and returns how long the waiter may block
  // before Pump must run again, in milliseconds (-1: no limit).
  virtual int Prepare(pollfd& pfd) = 0;
  // Runs the device's state machine; revents is what poll reported for pfd
  // (0 when the slice of Prepare ran out). May complete waits and set events.
  virtual void Pump(short revents) = 0;
};

class Event final : public KernelObject {
 public:
  Event(bool manualReset, bool initialState);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Reports whether the event is signalled; an auto-reset event is consumed.
  bool TryAcquire();

  // A thread that polls Fd() counts as the event's poller while it holds one
  // of these. Set raises the descriptor only while the event has a poller,
  // so an event that is set and tested by threads that do not poll it costs
  // no system call. A poller therefore counts itself first and tests the
  // event after (TryAcquire): a Set that the test missed sees the count.
  // Both sides are sequentially consistent, which is what rules out that the
  // test misses the Set and the Set misses the count.
  class Poller {
   public:
    explicit Poller(Event& event);
    ~Poller();
    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&&) = delete;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

   private:
    Event* event_;
  };
  // Readable (POLLIN) while the event is signalled by a Set that came while
  // it had a poller; a waiter that saw POLLIN still confirms through
  // TryAcquire, since another may have won.
  int Fd() const { return fd_.Get(); }

  void AttachSource(std::shared_ptr<PollSource> source);
  void DetachSource(const PollSource* source);
  std::shared_ptr<PollSource> Source() const;

 private:
  // Clears the descriptor if a Set raised it; stateLock_ is held.
  void DrainIfRaised();

  const bool manualReset_;
  UniqueFd fd_;
  // Changes of signaled_ and the eventfd counter happen together under
  // stateLock_; signaled_ is also read without it.
  std::mutex stateLock_;
  std::atomic<bool> signaled_;
  bool raised_ = false;  // the eventfd counter is 1; under stateLock_
  std::atomic<int> pollers_{0};
  mutable std::mutex sourceLock_;
  std::shared_ptr<PollSource> source_;
};

// Waits for any of the handles (events, with their attached sources) or for
// extraFd (-1: none) to become readable. Returns WAIT_OBJECT_0 + i for handle i,
// WAIT_OBJECT_0 + n for extraFd, WAIT_TIMEOUT or WAIT_FAILED.
// The lowest signalled handle wins and only that one is consumed; extraFd
// counts only when no handle is signalled. Sources are taken from the events
// when the wait starts and again after every wake.
DWORD WaitForObjectsOrFd(DWORD n, const HANDLE* handles, DWORD milliseconds, int extraFd);

// errno to Windows error code, one row per errno.
DWORD ErrorFromErrno(int err);
// Sets the last error from errno and returns FALSE, for `return FailErrno();`.
BOOL FailErrno();

// Opens a tty (serial_tty.cpp); flags are CreateFileW's dwFlagsAndAttributes.
std::shared_ptr<SerialDevice> OpenTtyDevice(const std::string& path, DWORD flags);

}  // namespace kep::os::detail
