// The calling thread's last error and the one errno translation table.
#include <cerrno>

#include "kernel.h"

namespace kep::os {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

namespace detail {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // Not permitted: kept apart from ERROR_ACCESS_DENIED, which a serial port
    // another handle holds gives, so that a user can tell the two apart.
    case EPERM: return ERROR_PRIVILEGE_NOT_HELD;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case EIO: return ERROR_GEN_FAILURE;
    // No such device at the node: the port is not there.
    case ENXIO: return ERROR_FILE_NOT_FOUND;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES: return ERROR_PRIVILEGE_NOT_HELD;
    // A tty held exclusively (TIOCEXCL) by another opener: in use.
    case EBUSY: return ERROR_ACCESS_DENIED;
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // An ioctl the node does not understand: it is no serial device.
    case ENOTTY: return ERROR_INVALID_FUNCTION;
    case EROFS: return ERROR_ACCESS_DENIED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_PATH_NOT_FOUND;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case ENOSYS: return ERROR_INVALID_FUNCTION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailErrno() {
  const int err = errno;
  // A failure that left errno at 0 is still a failure.
  return Fail(err == 0 ? ERROR_GEN_FAILURE : ErrorFromErrno(err));
}

}  // namespace detail
}  // namespace kep::os
