// Port descriptions of the Windows backend (kep::os::DescribePorts). Until the
// ports are read from the device manager, presence and state come from a
// trial open of the port, plain and exclusive, which the driver does see.
#include "win32.h"

namespace kep::os::detail {

std::optional<PortDescription> DescribeNativePort(const std::string& path) {
  const auto device = OpenNativeDevice(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (device) {
    device->OnClose();
    return PortDescription{};
  }
  // What a port another handle holds gives.
  if (GetLastError() != ERROR_ACCESS_DENIED) return std::nullopt;
  PortDescription description;
  description.State = psBusy;
  return description;
}

std::string ExplainNativeOpenError(const std::string&, DWORD) { return ""; }

}  // namespace kep::os::detail
