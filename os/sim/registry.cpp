#include "registry.h"

#include <map>
#include <mutex>

namespace kep::os::sim::registry {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int32_t, std::shared_ptr<Device::Impl>> devices;
};

Registry& Instance() {
  // Never destroyed: devices of static lifetime may unregister at exit.
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

bool Add(int32_t port, std::shared_ptr<Device::Impl> device) {
  auto& r = Instance();
  std::lock_guard lock(r.mutex);
  return r.devices.emplace(port, std::move(device)).second;
}

void Remove(int32_t port) {
  auto& r = Instance();
  std::lock_guard lock(r.mutex);
  r.devices.erase(port);
}

std::shared_ptr<Device::Impl> Find(int32_t port) {
  auto& r = Instance();
  std::lock_guard lock(r.mutex);
  const auto it = r.devices.find(port);
  return it == r.devices.end() ? nullptr : it->second;
}

bool Contains(int32_t port) { return Find(port) != nullptr; }

std::vector<int32_t> Ports() {
  auto& r = Instance();
  std::lock_guard lock(r.mutex);
  std::vector<int32_t> ports;
  for (const auto& entry : r.devices) ports.push_back(entry.first);
  return ports;
}

}  // namespace kep::os::sim::registry
