// Internal: which port numbers simulated devices have registered. The
// registry is the port source (port_sources.h) of the "sim:<n>" paths, and
// registers itself with the shared layer when it is first used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kep/sim.h"
#include "kernel_objects.h"

namespace kep::os::sim::registry {

// False when the port is taken.
bool Add(int32_t port, std::shared_ptr<Device::Impl> device);
void Remove(int32_t port);
std::shared_ptr<Device::Impl> Find(int32_t port);
// The device of a "sim:<n>" path, or null.
std::shared_ptr<Device::Impl> FindByPath(const std::string& path);

}  // namespace kep::os::sim::registry

namespace kep::os::detail {

// Opens the simulated device of a "sim:<n>" path (sim_port.cpp).
std::shared_ptr<SerialDevice> OpenSimDevice(const std::string& path, DWORD access, DWORD flags);

}  // namespace kep::os::detail
