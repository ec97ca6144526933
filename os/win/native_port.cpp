// A serial port of kernel32 (\\.\COMn and other Windows device paths).
//
// The kernel writes its own status values into an overlapped record, while
// kep/os.h promises Windows error codes in Internal (ERROR_IO_PENDING while
// under way). So a request never hands the caller's record to the kernel: it
// goes out with a shadow record of ours, whose event a thread-pool wait
// watches; when the kernel signals it, the caller's record is completed the
// way kep/os.h says. The shadow's event is not left null for a completion
// port to take over: Wine runs a device-event wait without an event
// synchronously and queues no completion for it. Handles opened without
// FILE_FLAG_OVERLAPPED do their I/O synchronously and complete a given
// record before returning.
//
// Two things Wine does differently are made up for here, so that the
// component sees Windows' behaviour: cancelling does not end a device-event
// wait there (a new mask does, reporting the wait as aborted), and a write
// may overtake one still under way (so writes go to the kernel one at a
// time, in order).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "win32.h"

namespace kep::os::detail {

namespace {

using namespace std::chrono_literals;

std::wstring WidePath(const std::string& utf8) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

class NativePort;

enum class RequestKind { kWait, kRead, kWrite };

// How a request is put to the kernel: its shadow record (null on a handle
// without FILE_FLAG_OVERLAPPED) and where a count done at once goes.
using Issue = std::function<BOOL(::HANDLE h, ::OVERLAPPED* shadow, ::DWORD* done)>;

// One request under way, with the event the kernel signals at its end and
// the thread-pool wait that watches it.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    // Closed from inside its own callback too, which the thread pool allows.
    if (watch != nullptr) ::CloseThreadpoolWait(watch);
    if (event != nullptr) (void)::CloseHandle(event);  // nothing to do about a close that fails
  }

  // The kernel signals `event`; the low bit of the shadow's copy tells it
  // to queue no completion packet besides (there is no port to take one).
  bool Prepare(PTP_WAIT_CALLBACK callback) {
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    shadow.hEvent = reinterpret_cast<::HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    watch = ::CreateThreadpoolWait(callback, this, nullptr);
    return watch != nullptr;
  }

  ::OVERLAPPED shadow{};
  OVERLAPPED* caller = nullptr;
  RequestKind kind = RequestKind::kRead;
  Issue issue;
  ::DWORD thread = 0;  // that issued it, for CancelIo
  // Holds the port's one turn to write (Wine, see NativePort::writing_).
  bool inWriteTurn = false;
  DWORD* waitMask = nullptr;  // a device-event wait's
  // Wine reports a wait that a new mask ended as aborted; Windows completes
  // it with success and mask 0, and so does this port.
  bool endedByNewMask = false;
  ::HANDLE event = nullptr;
  PTP_WAIT watch = nullptr;
  std::shared_ptr<NativePort> port;  // kept alive until the kernel is done
};

class NativePort final : public SerialDevice, public std::enable_shared_from_this<NativePort> {
 public:
  NativePort(::HANDLE h, bool overlapped) : h_(h), overlapped_(overlapped) {}
  ~NativePort() override = default;
  NativePort(const NativePort&) = delete;
  NativePort& operator=(const NativePort&) = delete;

  void OnClose() override {
    std::unique_lock lock(mutex_);
    closing_ = true;
    AbortQueuedWrites([](const Request&) { return true; });
    // Requests are ended before the handle goes, so that every caller's
    // record is complete when CloseHandle returns. A request that was on its
    // way to the kernel as closing began arrives after the first try, so
    // ending is tried again while any is left.
    const auto giveUp = std::chrono::steady_clock::now() + 2s;
    while (!pending_.empty() && std::chrono::steady_clock::now() < giveUp) {
      (void)::CancelIoEx(h_, nullptr);  // none left is no error
      (void)EndWineWaits([](const Request&) { return true; });
      (void)done_.wait_for(lock, 50ms, [&] { return pending_.empty(); });
    }
    lock.unlock();
    (void)::CloseHandle(h_);  // nothing to do about a close that fails
    lock.lock();
    done_.wait(lock, [&] { return pending_.empty(); });
  }

  BOOL GetCommState(DCB* dcb) override {
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Forwarded(::GetCommState(h_, Native(dcb)));
  }
  BOOL SetCommState(const DCB* dcb) override {
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DCB copy = *dcb;  // kernel32 takes the record as writable
    return Forwarded(::SetCommState(h_, Native(&copy)));
  }
  BOOL SetupComm(DWORD inQueue, DWORD outQueue) override {
    return Forwarded(::SetupComm(h_, inQueue, outQueue));
  }
  BOOL SetCommMask(DWORD mask) override {
    std::lock_guard lock(mutex_);
    if (RunningUnderWine()) {
      for (const auto& entry : pending_) entry.second->endedByNewMask = true;
    }
    return Forwarded(::SetCommMask(h_, mask));
  }
  BOOL GetCommMask(DWORD* mask) override {
    if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Forwarded(::GetCommMask(h_, Native(mask)));
  }
  BOOL GetCommModemStatus(DWORD* status) override {
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Forwarded(::GetCommModemStatus(h_, Native(status)));
  }
  BOOL ClearCommError(DWORD* errors, COMSTAT* stat) override {
    return Forwarded(::ClearCommError(h_, Native(errors), Native(stat)));
  }
  BOOL PurgeComm(DWORD flags) override { return Forwarded(::PurgeComm(h_, flags)); }
  BOOL EscapeCommFunction(DWORD func) override {
    return Forwarded(::EscapeCommFunction(h_, func));
  }

  BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) override {
    if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Submit(RequestKind::kWait, ov, nullptr, mask, [mask](::HANDLE h, ::OVERLAPPED* shadow, ::DWORD*) {
      return ::WaitCommEvent(h, Native(mask), shadow);
    });
  }

  BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) override {
    return Submit(RequestKind::kRead, ov, read, nullptr,
                  [buffer, toRead](::HANDLE h, ::OVERLAPPED* shadow, ::DWORD* done) {
                    return ::ReadFile(h, buffer, toRead, done, shadow);
                  });
  }

  BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) override {
    return Submit(RequestKind::kWrite, ov, written, nullptr,
                  [buffer, toWrite](::HANDLE h, ::OVERLAPPED* shadow, ::DWORD* done) {
                    return ::WriteFile(h, buffer, toWrite, done, shadow);
                  });
  }

  BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) override {
    if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (wait && IsOverlappedPending(ov)) {
      if (ov->hEvent != nullptr) {
        // Like Windows: the record's own event tells the end.
        if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
      } else {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return !IsOverlappedPending(ov); });
      }
    }
    return OverlappedResult(ov, transferred);
  }

  BOOL CancelIo() override {
    std::lock_guard lock(mutex_);
    const ::DWORD self = ::GetCurrentThreadId();
    const auto ofThisThread = [self](const Request& r) { return r.thread == self; };
    const bool aborted = AbortQueuedWrites(ofThisThread);
    const bool ended = EndWineWaits(ofThisThread);
    return ForwardedCancel(::CancelIo(h_), aborted || ended);
  }

  BOOL CancelIoEx(OVERLAPPED* ov) override {
    // Under the lock, so that the request cannot complete and go meanwhile;
    // the completion waits for the lock, CancelIoEx does not wait for it.
    std::lock_guard lock(mutex_);
    if (ov == nullptr) {
      const auto all = [](const Request&) { return true; };
      const bool aborted = AbortQueuedWrites(all);
      const bool ended = EndWineWaits(all);
      return ForwardedCancel(::CancelIoEx(h_, nullptr), aborted || ended);
    }
    const auto it = pending_.find(ov);
    if (it == pending_.end()) return Fail(ERROR_NOT_FOUND);
    const Request* const chosen = it->second;
    const auto isChosen = [chosen](const Request& r) { return &r == chosen; };
    if (AbortQueuedWrites(isChosen) || EndWineWaits(isChosen)) return TRUE;
    return Forwarded(::CancelIoEx(h_, &it->second->shadow));
  }

 private:
  BOOL Submit(RequestKind kind, OVERLAPPED* caller, DWORD* done, DWORD* waitMask, Issue issue) {
    if (done != nullptr) *done = 0;
    if (!overlapped_) return SubmitPlain(caller, done, issue);
    if (caller == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto request = std::make_unique<Request>();
    if (!request->Prepare(&NativePort::Signalled)) return FailFromKernel();
    request->caller = caller;
    request->kind = kind;
    request->waitMask = waitMask;
    request->issue = std::move(issue);
    request->thread = ::GetCurrentThreadId();
    request->port = shared_from_this();
    Request* const raw = request.get();
    {
      std::lock_guard lock(mutex_);
      // A call that was under way as the handle closed.
      if (closing_) return Fail(ERROR_INVALID_HANDLE);
      if (pending_.contains(caller)) return Fail(ERROR_INVALID_PARAMETER);  // record in use
      StartOverlapped(caller);
      pending_.emplace(caller, request.release());
      if (kind == RequestKind::kWrite && RunningUnderWine()) {
        if (writing_) {
          queuedWrites_.push_back(raw);
          return Fail(ERROR_IO_PENDING);
        }
        writing_ = raw->inWriteTurn = true;
      }
    }
    return Launch(raw, done, false);
  }

  // Puts a request to the kernel; done takes the count of one done at once.
  // A queued write's caller has already been told that it is pending.
  BOOL Launch(Request* request, DWORD* done, bool queued) {
    ::DWORD now = 0;
    if (request->issue(h_, &request->shadow, &now)) {
      Finish(request, ERROR_SUCCESS, now);
      if (done != nullptr) *done = now;
      return TRUE;
    }
    const ::DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      ::SetThreadpoolWait(request->watch, request->event, nullptr);
      return Fail(ERROR_IO_PENDING);
    }
    if (queued) {
      Finish(request, error, 0);
      return FALSE;
    }
    // Failed at once: the kernel signals nothing. The caller's record stays
    // pending with its event unsignalled, as Windows leaves it.
    std::unique_ptr<Request> owned(request);
    Request* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      pending_.erase(owned->caller);
      next = PassWriteTurn(*owned);
    }
    if (next != nullptr) (void)Launch(next, nullptr, true);  // its result reaches its caller's record
    return Fail(error);
  }

  BOOL SubmitPlain(OVERLAPPED* caller, DWORD* done, const Issue& issue) {
    if (caller != nullptr) StartOverlapped(caller);
    ::DWORD now = 0;
    const BOOL ok = issue(h_, nullptr, &now);
    const ::DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (caller != nullptr) CompleteOverlapped(caller, error, now);
    if (done != nullptr) *done = now;
    return ok ? TRUE : Fail(error);
  }

  // The write that ended gives the port's turn to write to the next queued
  // one, which the caller launches once mutex_ (held here) is released.
  Request* PassWriteTurn(const Request& ended) {
    if (!ended.inWriteTurn) return nullptr;
    writing_ = !queuedWrites_.empty();
    if (!writing_) return nullptr;
    Request* next = queuedWrites_.front();
    queuedWrites_.pop_front();
    next->inWriteTurn = true;
    return next;
  }

  // A kernel cancel that found nothing is still a success when this port
  // ended requests itself.
  static BOOL ForwardedCancel(BOOL ok, bool endedHere) {
    if (!ok && endedHere && ::GetLastError() == ERROR_NOT_FOUND) return TRUE;
    return Forwarded(ok);
  }

  // Completes the queued writes that `chosen` picks as aborted; they never
  // reached the kernel. Whether any was picked. mutex_ is held.
  template <class Choice>
  bool AbortQueuedWrites(Choice&& chosen) {
    bool any = false;
    for (auto it = queuedWrites_.begin(); it != queuedWrites_.end();) {
      if (!chosen(**it)) {
        ++it;
        continue;
      }
      std::unique_ptr<Request> aborted(*it);
      it = queuedWrites_.erase(it);
      pending_.erase(aborted->caller);
      CompleteOverlapped(aborted->caller, ERROR_OPERATION_ABORTED, 0);
      any = true;
    }
    if (any) done_.notify_all();
    return any;
  }

  // Wine ends a device-event wait on a new mask only, not on cancelling:
  // under Wine, the waits among the pending requests that `chosen` picks are
  // ended by setting the mask the port has again. Whether any was.
  // mutex_ is held.
  template <class Choice>
  bool EndWineWaits(Choice&& chosen) {
    if (!RunningUnderWine()) return false;
    bool any = false;
    for (const auto& entry : pending_) {
      const Request& request = *entry.second;
      any = any || (request.kind == RequestKind::kWait && chosen(request));
    }
    ::DWORD mask = 0;
    if (any && ::GetCommMask(h_, &mask)) (void)::SetCommMask(h_, mask);  // the cancel goes on regardless
    return any;
  }

  // The kernel is done with the shadow: completes the caller's record.
  void Finish(Request* request, DWORD status, DWORD count) {
    std::unique_ptr<Request> owned(request);
    // Keeps this port alive past the erase below, which drops the request's reference.
    const auto self = std::move(owned->port);
    Request* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (owned->kind == RequestKind::kWait && owned->endedByNewMask &&
          status == ERROR_OPERATION_ABORTED) {
        *owned->waitMask = 0;
        status = ERROR_SUCCESS;
      }
      pending_.erase(owned->caller);
      CompleteOverlapped(owned->caller, status, count);
      next = PassWriteTurn(*owned);
      done_.notify_all();
    }
    if (next != nullptr) (void)Launch(next, nullptr, true);  // its result reaches its caller's record
  }

  static VOID CALLBACK Signalled(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT) {
    auto* request = static_cast<Request*>(context);
    NativePort* port = request->port.get();
    ::DWORD count = 0;
    // Waiting returns at once, the event being set. Wine may leave a
    // device-event wait's status pending after its end (its ioctl stores
    // "pending" after the thread that ends the wait may have stored the
    // result); its own GetOverlappedResult takes that as success when
    // waiting, and so does this one.
    const BOOL ok = ::GetOverlappedResult(port->h_, &request->shadow, &count, TRUE);
    port->Finish(request, ok ? ERROR_SUCCESS : static_cast<DWORD>(::GetLastError()), count);
  }

  const ::HANDLE h_;
  const bool overlapped_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool closing_ = false;
  // Requests under way by the caller's record; owned until Finish.
  std::unordered_map<OVERLAPPED*, Request*> pending_;
  // Under Wine a write goes to the kernel only once the one before it has
  // ended (Wine lets a new write overtake the rest of one still under way):
  // writing_ while one has the turn, the later ones wait in order.
  bool writing_ = false;
  std::deque<Request*> queuedWrites_;
};

}  // namespace

std::shared_ptr<SerialDevice> OpenNativeDevice(const std::string& path, DWORD access, DWORD flags) {
  const std::wstring wide = WidePath(path);
  const ::HANDLE h = ::CreateFileW(wide.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailFromKernel();
    return nullptr;
  }
  // A Windows driver keeps the time-outs that the last program set (Wine
  // zeroes them at every open), and a leftover write time-out would end
  // writes short. Reads end at once with what has come, as kep/os.h says;
  // writes never time out.
  ::COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
  if (!::SetCommTimeouts(h, &timeouts)) {
    FailFromKernel();
    (void)::CloseHandle(h);  // the open fails with SetCommTimeouts' error
    return nullptr;
  }
  return std::make_shared<NativePort>(h, (flags & FILE_FLAG_OVERLAPPED) != 0);
}

}  // namespace kep::os::detail
