// The events of overlapped records on Windows: kernel32's events
// (os/shared/overlapped.cpp completes the records).
#include "win32.h"

namespace kep::os::detail {

namespace {

// A table handle must not reach kernel32, which would take it for the kernel
// handle of the same value without its low bits.
bool IsUsableEvent(HANDLE h) { return IsKernelHandle(h); }

}  // namespace

void SetRecordEvent(HANDLE event) {
  if (IsUsableEvent(event)) (void)::SetEvent(event);  // see kernel_objects.h
}

void ResetRecordEvent(HANDLE event) {
  if (IsUsableEvent(event)) (void)::ResetEvent(event);  // see kernel_objects.h
}

}  // namespace kep::os::detail
