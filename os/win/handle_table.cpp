// Handles on Windows. Events, waits and windows are the real kernel32 and
// user32 ones. Serial ports are entries of the handle table
// (kernel_objects.h), so that a simulated device (kep/sim.h) and a real port
// live side by side: a table value has the low bits 01, which kernel32 never
// gives (its handles are multiples of 4, and the low two bits are left to
// applications), so every call tells the two kinds apart before it reaches
// kernel32. A table handle in a wait or an event call fails with
// ERROR_INVALID_HANDLE, as a device handle does on Linux.
//
// CloseHandle of everything that is no table handle goes to kernel32.
#include "win32.h"

namespace kep::os::detail {

const uintptr_t kTableHandleTag = 1;
static_assert(kTableHandleTag < 4);

BOOL CloseOtherHandle(HANDLE h) { return Forwarded(::CloseHandle(h)); }

}  // namespace kep::os::detail
