/*
 * Keeps the process's table from port number to simulated device and answers the shared layer's
 * questions about paths that start with the prefix. The free functions at the end pass each call
 * to one Registry object, so the first call of any of them also builds it and announces it as a
 * port source. Path lookups cut off the prefix, parse the number and go through Find; the table is
 * read and changed under one mutex.
 */
#include "registry.h"

#include <map>
#include <mutex>
#include <string_view>

#include "device_impl.h"
#include "port_sources.h"

namespace kep::os::sim::registry {

namespace {

constexpr std::string_view kPathPrefix = "sim:";

class Registry final : public detail::PortSource {
 public:
  bool Add(int32_t port, std::shared_ptr<Device::Impl> device) {
    std::lock_guard lock(mutex_);
    // emplace leaves a present entry alone: a second device for port 5 gets false and the first
    // stays registered.
    return devices_.emplace(port, std::move(device)).second;
  }
  void Remove(int32_t port) {
    std::lock_guard lock(mutex_);
    devices_.erase(port);
  }
  // The shared pointer is copied under the lock, so the device stays alive for the caller even if
  // Remove drops the entry right after.
  std::shared_ptr<Device::Impl> Find(int32_t port) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(port);
    return it == devices_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Device::Impl> FindByPath(const std::string& path) const {
    if (!Owns(path)) return nullptr;
    // For "sim:12" the text parsed is "12". The mutex is not recursive and Find takes it, so it
    // must not be held here.
    const auto port = detail::ParsePortNumber(std::string_view(path).substr(kPathPrefix.size()));
    return port ? Find(*port) : nullptr;
  }

  // ---- detail::PortSource ----
  std::vector<int32_t> Ports() const override {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> ports;
    // The map is ordered, so the ports come out ascending.
    for (const auto& entry : devices_) ports.push_back(entry.first);
    return ports;
  }
  std::string PathOf(int32_t n) const override {
    return Find(n) ? std::string(kPathPrefix) + std::to_string(n) : "";
  }
  bool Owns(const std::string& path) const override { return path.starts_with(kPathPrefix); }
  std::optional<PortDescription> Describe(const std::string& path) const override {
    const auto device = FindByPath(path);
    if (!device) return std::nullopt;
    PortDescription description;
    // Only handles of this process can hold a simulated device.
    description.State = device->IsOpen() ? psBusy : psFree;
    description.FriendlyName = "Simulated serial port";
    description.Driver = "kep-sim";
    return description;
  }
  std::string ExplainOpenError(const std::string&, DWORD error) const override {
    return error == ERROR_ACCESS_DENIED ? "in use by another handle of this process" : "";
  }
  std::shared_ptr<detail::SerialDevice> Open(const std::string& path, DWORD access, DWORD flags) override {
    return detail::OpenSimDevice(path, access, flags);
  }

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<Device::Impl>> devices_;
};

Registry& Instance() {
  // Never destroyed: devices of static lifetime may unregister at exit, and
  // the shared layer keeps the source for the rest of the process.
  static Registry* registry = [] {
    auto* created = new Registry;
    detail::RegisterPortSource(*created);
    return created;
  }();
  return *registry;
}

}  // namespace

bool Add(int32_t port, std::shared_ptr<Device::Impl> device) { return Instance().Add(port, std::move(device)); }

void Remove(int32_t port) { Instance().Remove(port); }

std::shared_ptr<Device::Impl> Find(int32_t port) { return Instance().Find(port); }

std::shared_ptr<Device::Impl> FindByPath(const std::string& path) { return Instance().FindByPath(path); }

}  // namespace kep::os::sim::registry
