// The last error is kernel32's own, so that errors of forwarded calls and of
// our own code read the same.
#include "win32.h"

namespace kep::os {

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD code) { ::SetLastError(code); }

namespace detail {

BOOL Fail(DWORD error) {
  ::SetLastError(error);
  return FALSE;
}

}  // namespace detail
}  // namespace kep::os
