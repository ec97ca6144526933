// Overlapped records that kep::os completes itself (simulated devices, the
// Linux backend's devices, the shadowed requests of native Windows ports).
// Internal is the hand-off between the completing thread and the caller: the
// count (InternalHigh) and the request's output are written first, then
// Internal is stored with release order, and a reader that loads it with
// acquire order sees them.
#include <atomic>

#include "kernel_objects.h"

namespace kep::os::detail {

namespace {

std::atomic_ref<ULONG_PTR> Status(OVERLAPPED* ov) { return std::atomic_ref<ULONG_PTR>(ov->Internal); }

ULONG_PTR LoadStatus(const OVERLAPPED* ov) {
  // atomic_ref needs a mutable object; the load does not modify it.
  return std::atomic_ref<ULONG_PTR>(const_cast<OVERLAPPED*>(ov)->Internal)
      .load(std::memory_order_acquire);
}

}  // namespace

void StartOverlapped(OVERLAPPED* ov) {
  ov->InternalHigh = 0;
  Status(ov).store(ERROR_IO_PENDING, std::memory_order_relaxed);
  if (ov->hEvent != nullptr) ResetRecordEvent(ov->hEvent);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD status, DWORD transferred) {
  // hEvent is read before the store: once the caller sees the record complete
  // it may reuse it.
  const HANDLE event = ov->hEvent;
  ov->InternalHigh = transferred;
  Status(ov).store(status, std::memory_order_release);
  if (event != nullptr) SetRecordEvent(event);
}

bool IsOverlappedPending(const OVERLAPPED* ov) { return LoadStatus(ov) == ERROR_IO_PENDING; }

BOOL OverlappedResult(const OVERLAPPED* ov, DWORD* transferred) {
  const ULONG_PTR status = LoadStatus(ov);
  if (status == ERROR_IO_PENDING) return Fail(ERROR_IO_INCOMPLETE);
  if (transferred != nullptr) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  return TRUE;
}

}  // namespace kep::os::detail
