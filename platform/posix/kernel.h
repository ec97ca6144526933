// Internal: the emulated kernel objects behind kep/os.h on POSIX.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kep/os.h"
#include "unique_fd.h"

namespace kep::os::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called once by CloseHandle, before the table drops its reference.
  virtual void OnClose() {}
};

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

// One open serial device handle. Backends implement every operation with the
// Windows semantics of kep/os.h and set the last error when they fail.
class SerialDevice : public KernelObject {
 public:
  virtual BOOL GetCommState(DCB* dcb) = 0;
  virtual BOOL SetCommState(const DCB* dcb) = 0;
  virtual BOOL SetupComm(DWORD inQueue, DWORD outQueue) = 0;
  virtual BOOL SetCommMask(DWORD mask) = 0;
  virtual BOOL GetCommMask(DWORD* mask) = 0;
  virtual BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) = 0;
  virtual BOOL GetCommModemStatus(DWORD* status) = 0;
  virtual BOOL ClearCommError(DWORD* errors, COMSTAT* stat) = 0;
  virtual BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) = 0;
  virtual BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) = 0;
  virtual BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) = 0;
  virtual BOOL CancelIo() = 0;
  virtual BOOL CancelIoEx(OVERLAPPED* ov) = 0;
  virtual BOOL PurgeComm(DWORD flags) = 0;
  virtual BOOL EscapeCommFunction(DWORD func) = 0;
};

// Handle table. Insert never fails for want of slots below the fd limit.
HANDLE InsertObject(std::shared_ptr<KernelObject> object);
// The object of kind T behind h, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupObject(HANDLE h);
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  auto object = std::dynamic_pointer_cast<T>(LookupObject(h));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}
std::shared_ptr<KernelObject> RemoveObject(HANDLE h);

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
BOOL Fail(DWORD error);

// Completes an overlapped record: status 0 or an error code, the count, then
// signals its event (if any). Safe to call from any thread.
void CompleteOverlapped(OVERLAPPED* ov, DWORD status, DWORD transferred);
// Marks a record as pending and resets its event. Backends call it before the
// device looks at a request, as Windows does: a request that the device then
// fails at once leaves the event unsignalled, so that a loop waiting for it
// blocks instead of spinning.
void StartOverlapped(OVERLAPPED* ov);
// Whether a record is still pending (acquire: a record seen complete has its
// count and the request's output visible).
bool IsOverlappedPending(const OVERLAPPED* ov);
// The result of a record that is no longer pending, for GetOverlappedResult:
// TRUE with the count, FALSE with the stored error (the count still written);
// FALSE with ERROR_IO_INCOMPLETE while pending.
BOOL OverlappedResult(const OVERLAPPED* ov, DWORD* transferred);

// A port number written in decimal: 1..2147483647, no sign, no leading zeros.
std::optional<int32_t> ParsePortNumber(std::string_view digits);

// Opening a device path. The sim backend claims paths that start with "sim:",
// the tty backend everything else.
// access and flags are CreateFileW's dwDesiredAccess and dwFlagsAndAttributes.
std::shared_ptr<SerialDevice> OpenSimDevice(const std::string& path, DWORD access, DWORD flags);
std::shared_ptr<SerialDevice> OpenTtyDevice(const std::string& path, DWORD flags);

}  // namespace kep::os::detail
