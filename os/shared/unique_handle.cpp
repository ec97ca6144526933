#include "kep/unique_handle.h"

#include "kep/os.h"

namespace kep::os {

bool UniqueHandle::Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

void UniqueHandle::Reset(HANDLE h) {
  // Nothing to do about a failed close: the handle is gone either way. A
  // close that succeeds leaves the last error alone.
  if (Valid()) (void)CloseHandle(h_);
  h_ = h;
}

}  // namespace kep::os
