// The Linux backend's own serial devices are ttys (serial_tty.cpp).
#include "kernel.h"

namespace kep::os::detail {

std::shared_ptr<SerialDevice> OpenNativeDevice(const std::string& path, DWORD, DWORD flags) {
  // The access mode does not matter: a tty is always opened for both ways.
  return OpenTtyDevice(path, flags);
}

}  // namespace kep::os::detail
