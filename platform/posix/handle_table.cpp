// CloseHandle on POSIX: every kernel object is in the handle table
// (platform/src/handle_table.cpp), so any other value names nothing.
#include "kernel.h"

namespace kep::os::detail {

BOOL CloseOtherHandle(HANDLE) { return Fail(ERROR_INVALID_HANDLE); }

}  // namespace kep::os::detail
