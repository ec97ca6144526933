// The tty devices this process has open, by device number: every path to a
// device (symbolic links, duplicate device nodes) names the same claim. A
// second open within the process is refused before the device is opened
// again at all, whatever flock and TIOCEXCL would make of it (TIOCEXCL does
// not stop root, flock depends on the file system).
#pragma once

#include <sys/types.h>

#include <optional>

namespace kep::os::detail {

class DeviceClaim {
 public:
  // The claim of device `rdev`, or nothing when it is claimed already.
  static std::optional<DeviceClaim> Take(dev_t rdev);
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

}  // namespace kep::os::detail
