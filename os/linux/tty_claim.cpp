#include "tty_claim.h"

#include <mutex>
#include <set>
#include <utility>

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

}  // namespace kep::os::detail
