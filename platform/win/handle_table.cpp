// CloseHandle of kernel32's handles: everything that is no table handle
// (kernel.h) goes to kernel32.
#include "win32.h"

namespace kep::os::detail {

BOOL CloseOtherHandle(HANDLE h) { return Forwarded(::CloseHandle(h)); }

}  // namespace kep::os::detail
