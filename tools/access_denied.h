// Why the system refused to open a device node: the two causes that share
// one error code, told apart by the node itself.
#pragma once

#include <string>

namespace kepcom {

// "in use by another program", or "permission denied" with the group that
// owns the node and how to join it.
std::string DeniedReason(const std::string& Path);

}  // namespace kepcom
