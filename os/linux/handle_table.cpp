// CloseHandle on Linux: every kernel object is in the handle table
// (os/shared/handle_table.cpp), so any other value names nothing.
#include "kernel.h"

namespace kep::os::detail {

// Every handle is a table handle: multiples of 4, like Windows handles.
const uintptr_t kTableHandleTag = 0;
static_assert(kTableHandleTag < 4);

BOOL CloseOtherHandle(HANDLE) { return Fail(ERROR_INVALID_HANDLE); }

}  // namespace kep::os::detail
