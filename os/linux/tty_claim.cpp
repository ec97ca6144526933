#include "tty_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <mutex>
#include <set>
#include <utility>

#include "kernel.h"
#include "tty_sysfs.h"

namespace kep::os::detail {

namespace {

struct ClaimedDevices {
  std::mutex lock;
  std::set<dev_t> devices;
};

ClaimedDevices& Claimed() {
  // Never destroyed: handles may still be closed from static destructors.
  static auto* claimed = new ClaimedDevices;
  return *claimed;
}

}  // namespace

std::optional<DeviceClaim> DeviceClaim::Take(dev_t rdev) {
  ClaimedDevices& claimed = Claimed();
  std::lock_guard guard(claimed.lock);
  if (!claimed.devices.insert(rdev).second) return std::nullopt;
  return DeviceClaim(rdev);
}

bool DeviceClaim::IsTaken(dev_t rdev) {
  ClaimedDevices& claimed = Claimed();
  std::lock_guard guard(claimed.lock);
  return claimed.devices.contains(rdev);
}

DeviceClaim::DeviceClaim(DeviceClaim&& other) noexcept : rdev_(std::exchange(other.rdev_, std::nullopt)) {}

DeviceClaim& DeviceClaim::operator=(DeviceClaim&& other) noexcept {
  if (this != &other) {
    Release();
    rdev_ = std::exchange(other.rdev_, std::nullopt);
  }
  return *this;
}

DeviceClaim::~DeviceClaim() { Release(); }

void DeviceClaim::Release() {
  if (!rdev_) return;
  ClaimedDevices& claimed = Claimed();
  std::lock_guard guard(claimed.lock);
  claimed.devices.erase(*rdev_);
  rdev_.reset();
}

std::optional<ClaimedTty> ClaimTty(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) {
    FailErrno();
    return std::nullopt;
  }
  // Regular files, directories, pipes: no tty, so nothing is opened.
  if (!S_ISCHR(node.st_mode)) {
    Fail(ERROR_INVALID_FUNCTION);
    return std::nullopt;
  }
  // Opening such a port would succeed and leave a tty on which every line
  // call fails with EIO.
  if (HasNoUart(node.st_rdev, path)) {
    Fail(ERROR_DEVICE_NOT_CONNECTED);
    return std::nullopt;
  }
  auto claim = DeviceClaim::Take(node.st_rdev);
  if (!claim) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  // EACCES without the permission, EBUSY in another opener's exclusive mode.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    FailErrno();
    return std::nullopt;
  }
  struct stat opened {};
  if (fstat(fd.Get(), &opened) != 0) {
    FailErrno();
    return std::nullopt;
  }
  if (!S_ISCHR(opened.st_mode) || opened.st_rdev != node.st_rdev) {
    Fail(ERROR_FILE_NOT_FOUND);  // the node was replaced in between
    return std::nullopt;
  }
  // Both before any setting is touched. flock also keeps out root, whom
  // TIOCEXCL lets through.
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  // ENOTTY for a character device that is no tty.
  if (ioctl(fd.Get(), TIOCEXCL) != 0) {
    FailErrno();
    return std::nullopt;
  }
  return ClaimedTty{std::move(*claim), std::move(fd)};
}

}  // namespace kep::os::detail
