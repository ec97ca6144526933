// The last error: see win32.h for why it is a value of our own. kernel32's
// is kept equal to it where kep::os sets it, for code that reads that one.
#include "win32.h"

namespace kep::os {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) {
  lastError = code;
  ::SetLastError(code);
}

namespace detail {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailFromKernel() {
  // Read before the thread-local store below can clear it.
  const ::DWORD error = ::GetLastError();
  return Fail(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : static_cast<DWORD>(error));
}

}  // namespace detail
}  // namespace kep::os
