// Internal: what sysfs tells of the tty behind a device node, read from the
// attribute files, never from the node (reading them does not open the tty).
// The tree is /sys, or the directory in the environment variable KEP_SYSFS
// (a made-up tree for tests).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kep::os::detail {

std::filesystem::path SysfsRoot();

// The tty's own directory in sysfs (where its class attributes are, e.g.
// /sys/devices/platform/serial8250/tty/ttyS1): found by the node's device
// number (/sys/dev/char/M:m), else by its name (/sys/class/tty/<name>).
std::optional<std::filesystem::path> TtyDirectory(dev_t rdev, const std::string& nodePath);

// A serial-core port whose type is 0 (PORT_UNKNOWN): the kernel found no UART
// at it, as for the ttyS nodes of ports a machine does not have.
bool HasNoUart(dev_t rdev, const std::string& nodePath);

// The first line of an attribute file, or nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const std::filesystem::path& file);

}  // namespace kep::os::detail
