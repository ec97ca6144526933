// A serial port of kernel32 (\\.\COMn and other Windows device paths).
//
// The kernel writes its own status values into an overlapped record, while
// kep/os.h promises Windows error codes in Internal (ERROR_IO_PENDING while
// under way). So a request never hands the caller's record to the kernel: it
// goes out with a shadow record of ours, and when the kernel completes the
// shadow (through the thread pool's completion port) the caller's record is
// completed the way kep/os.h says. Handles opened without
// FILE_FLAG_OVERLAPPED do their I/O synchronously and complete a given
// record before returning.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "win32.h"

namespace kep::os::detail {

namespace {

std::wstring WidePath(const std::string& utf8) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

class NativePort;

enum class RequestKind { kWait, kTransfer };

// One request under way. shadow is the first member: the completion gets a
// pointer to it and finds the request from there.
struct Request {
  ::OVERLAPPED shadow{};
  OVERLAPPED* caller = nullptr;
  RequestKind kind = RequestKind::kTransfer;
  std::shared_ptr<NativePort> port;  // kept alive until the kernel is done
};
static_assert(offsetof(Request, shadow) == 0);

// How a request is put to the kernel: its shadow record (null on a handle
// without FILE_FLAG_OVERLAPPED) and where a count done at once goes.
using Issue = BOOL (*)(::HANDLE h, void* context, ::OVERLAPPED* shadow, ::DWORD* done);

class NativePort final : public SerialDevice, public std::enable_shared_from_this<NativePort> {
 public:
  NativePort(::HANDLE h, bool overlapped) : h_(h), overlapped_(overlapped) {}
  ~NativePort() override = default;
  NativePort(const NativePort&) = delete;
  NativePort& operator=(const NativePort&) = delete;

  // Binds the handle to the thread pool's completion port (overlapped handles).
  bool Bind() {
    if (!overlapped_) return true;
    if (!::BindIoCompletionCallback(h_, &NativePort::Completed, 0)) return false;
    // Without this a request done at once is completed a second time through
    // the port; Submit then waits for that completion instead.
    skipOnSuccess_ = ::SetFileCompletionNotificationModes(h_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    return true;
  }

  void OnClose() override {
    std::unique_lock lock(mutex_);
    closing_ = true;
    // Requests are ended before the handle goes, so that every caller's
    // record is complete when CloseHandle returns.
    if (!pending_.empty()) (void)::CancelIoEx(h_, nullptr);  // none left is no error
    if (HasPendingWait()) {
      // Wine ends a device-event wait on a new mask only, not on cancelling.
      ::DWORD mask = 0;
      if (::GetCommMask(h_, &mask)) (void)::SetCommMask(h_, mask);  // closing goes on regardless
    }
    (void)done_.wait_for(lock, std::chrono::seconds(1), [&] { return pending_.empty(); });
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
  BOOL SetCommMask(DWORD mask) override { return Forwarded(::SetCommMask(h_, mask)); }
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
    return Submit(RequestKind::kWait, ov, nullptr, mask,
                  [](::HANDLE h, void* context, ::OVERLAPPED* shadow, ::DWORD*) {
                    return ::WaitCommEvent(h, static_cast<::DWORD*>(context), shadow);
                  });
  }

  BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) override {
    struct Args {
      void* buffer;
      DWORD toRead;
    } args{buffer, toRead};
    return Submit(RequestKind::kTransfer, ov, read, &args,
                  [](::HANDLE h, void* context, ::OVERLAPPED* shadow, ::DWORD* done) {
                    const auto* a = static_cast<Args*>(context);
                    return ::ReadFile(h, a->buffer, a->toRead, done, shadow);
                  });
  }

  BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) override {
    struct Args {
      const void* buffer;
      DWORD toWrite;
    } args{buffer, toWrite};
    return Submit(RequestKind::kTransfer, ov, written, &args,
                  [](::HANDLE h, void* context, ::OVERLAPPED* shadow, ::DWORD* done) {
                    const auto* a = static_cast<Args*>(context);
                    return ::WriteFile(h, a->buffer, a->toWrite, done, shadow);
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

  BOOL CancelIo() override { return Forwarded(::CancelIo(h_)); }

  BOOL CancelIoEx(OVERLAPPED* ov) override {
    std::lock_guard lock(mutex_);
    if (ov == nullptr) return Forwarded(::CancelIoEx(h_, nullptr));
    const auto it = pending_.find(ov);
    if (it == pending_.end()) return Fail(ERROR_NOT_FOUND);
    // Under the lock, so that the request cannot complete and go meanwhile;
    // the completion waits for the lock, CancelIoEx does not wait for it.
    return Forwarded(::CancelIoEx(h_, &it->second->shadow));
  }

 private:
  BOOL Submit(RequestKind kind, OVERLAPPED* caller, DWORD* done, void* context, Issue issue) {
    if (done != nullptr) *done = 0;
    if (!overlapped_) return SubmitPlain(caller, done, context, issue);
    if (caller == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto request = std::make_unique<Request>();
    request->caller = caller;
    request->kind = kind;
    request->port = shared_from_this();
    Request* const raw = request.get();
    {
      std::lock_guard lock(mutex_);
      if (pending_.contains(caller)) return Fail(ERROR_INVALID_PARAMETER);  // record in use
      StartOverlapped(caller);
      pending_.emplace(caller, request.release());
    }
    ::DWORD now = 0;
    if (issue(h_, context, &raw->shadow, &now)) {
      if (!skipOnSuccess_) return AwaitCompletion(caller, done);
      Finish(raw, ERROR_SUCCESS, now);
      if (done != nullptr) *done = now;
      return TRUE;
    }
    const ::DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) return Fail(ERROR_IO_PENDING);
    // Failed at once: the kernel queues no completion. The caller's record
    // stays pending with its event unsignalled, as Windows leaves it.
    std::lock_guard lock(mutex_);
    pending_.erase(caller);
    delete raw;
    return Fail(error);
  }

  BOOL SubmitPlain(OVERLAPPED* caller, DWORD* done, void* context, Issue issue) {
    if (caller != nullptr) StartOverlapped(caller);
    ::DWORD now = 0;
    const BOOL ok = issue(h_, context, nullptr, &now);
    const ::DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (caller != nullptr) CompleteOverlapped(caller, error, now);
    if (done != nullptr) *done = now;
    return ok ? TRUE : Fail(error);
  }

  BOOL AwaitCompletion(OVERLAPPED* caller, DWORD* done) {
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return !pending_.contains(caller); });
    }
    DWORD count = 0;
    const BOOL ok = OverlappedResult(caller, &count);
    if (done != nullptr) *done = count;
    return ok;
  }

  bool HasPendingWait() const {
    for (const auto& entry : pending_) {
      if (entry.second->kind == RequestKind::kWait) return true;
    }
    return false;
  }

  // The kernel is done with the shadow: completes the caller's record.
  void Finish(Request* request, DWORD status, DWORD count) {
    std::unique_ptr<Request> owned(request);
    // Keeps this port alive past the erase below, which drops the request's reference.
    const auto self = std::move(owned->port);
    std::lock_guard lock(mutex_);
    // A request that ends while the handle closes was ended by the close.
    if (closing_ && status == ERROR_SUCCESS) status = ERROR_OPERATION_ABORTED;
    pending_.erase(owned->caller);
    CompleteOverlapped(owned->caller, status, count);
    done_.notify_all();
  }

  static VOID CALLBACK Completed(::DWORD error, ::DWORD count, ::OVERLAPPED* shadow) {
    auto* request = reinterpret_cast<Request*>(shadow);
    NativePort* port = request->port.get();
    port->Finish(request, error, count);
  }

  const ::HANDLE h_;
  const bool overlapped_;
  bool skipOnSuccess_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool closing_ = false;
  // Requests under way by the caller's record; owned until Finish.
  std::unordered_map<OVERLAPPED*, Request*> pending_;
};

}  // namespace

std::shared_ptr<SerialDevice> OpenNativeDevice(const std::string& path, DWORD access, DWORD flags) {
  const std::wstring wide = WidePath(path);
  const ::HANDLE h = ::CreateFileW(wide.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailFromKernel();
    return nullptr;
  }
  auto port = std::make_shared<NativePort>(h, (flags & FILE_FLAG_OVERLAPPED) != 0);
  if (!port->Bind()) {
    const ::DWORD error = ::GetLastError();
    (void)::CloseHandle(h);  // the error that matters is the binding's
    Fail(error);
    return nullptr;
  }
  return port;
}

}  // namespace kep::os::detail
