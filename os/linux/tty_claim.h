// Claiming a tty for one handle: opening it exclusively, and the tty devices
// this process has open, by device number.
//
// Every path to a device (symbolic links, duplicate device nodes) names the
// same claim. A second open within the process is refused before the device
// is opened again at all, whatever flock and TIOCEXCL would make of it
// (TIOCEXCL does not stop root, flock depends on the file system).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kep/unique_fd.h"

namespace kep::os::detail {

class DeviceClaim {
 public:
  // The claim of device `rdev`, or nothing when it is claimed already.
  static std::optional<DeviceClaim> Take(dev_t rdev);
  // Whether a handle of this process has device `rdev` open.
  static bool IsTaken(dev_t rdev);
  DeviceClaim(DeviceClaim&& other) noexcept;
  DeviceClaim& operator=(DeviceClaim&& other) noexcept;
  ~DeviceClaim();
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;

 private:
  explicit DeviceClaim(dev_t rdev) : rdev_(rdev) {}
  void Release();

  std::optional<dev_t> rdev_;
};

struct ClaimedTty {
  DeviceClaim claim;
  UniqueFd fd;  // non-blocking, flock'ed and in exclusive mode (TIOCEXCL)
};

// Opens the tty at path for one handle. Fails, with the last error set, with
// ERROR_FILE_NOT_FOUND when there is no such device, ERROR_INVALID_FUNCTION
// for a path that is no tty, ERROR_DEVICE_NOT_CONNECTED for a serial port
// without a UART (not opened at all), ERROR_ACCESS_DENIED when another
// handle or program holds it, ERROR_PRIVILEGE_NOT_HELD without the
// permission for it.
std::optional<ClaimedTty> ClaimTty(const std::string& path);

}  // namespace kep::os::detail
