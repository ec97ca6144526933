// Internal: which port numbers simulated devices have registered.
#pragma once

#include <memory>
#include <vector>

#include "kep/sim.h"

namespace kep::os::sim::registry {

// False when the port is taken.
bool Add(int32_t port, std::shared_ptr<Device::Impl> device);
void Remove(int32_t port);
std::shared_ptr<Device::Impl> Find(int32_t port);
bool Contains(int32_t port);
// Ascending.
std::vector<int32_t> Ports();

}  // namespace kep::os::sim::registry
