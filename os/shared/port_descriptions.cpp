// Port descriptions (kep::os::DescribePorts) and the words for a failed open
// (kep::os::DescribeOpenError): each path is asked of the port source that
// owns it, else of the backend.
#include "kernel_objects.h"
#include "port_sources.h"

namespace kep::os {

namespace {

// The words for an error that neither the source nor the backend explains.
std::string UsualWords(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such device";
    case ERROR_ACCESS_DENIED: return "in use by another program";
    case ERROR_PRIVILEGE_NOT_HELD: return "permission denied";
    case ERROR_DEVICE_NOT_CONNECTED: return "no device connected";
    case ERROR_INVALID_FUNCTION: return "not a serial device";
    // A serial device that cannot do a setting asked of it, such as flow
    // control on modem lines it does not have.
    case ERROR_NOT_SUPPORTED: return "the device cannot do a setting asked of it";
    case ERROR_INVALID_PARAMETER: return "the device refused a setting (such as a speed it cannot do)";
    default: return "system error " + std::to_string(error);
  }
}

// Restores the last error when it goes: the calls made to learn something
// about a port must not change what the caller's last failure said.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  const DWORD saved_;
};

}  // namespace

std::vector<PortDescription> DescribePorts() {
  const LastErrorKeeper keeper;
  std::vector<PortDescription> ports;
  for (const int32_t n : MappedPorts()) {
    const std::string path = PortPath(n);
    if (path.empty()) continue;  // unmapped since MappedPorts looked
    const detail::PortSource* source = detail::SourceOwning(path);
    auto description = source ? source->Describe(path) : detail::DescribeNativePort(path);
    if (!description) continue;
    description->Port = n;
    description->Device = path;
    ports.push_back(std::move(*description));
  }
  return ports;
}

std::string DescribeOpenError(int32_t n, DWORD error) {
  const LastErrorKeeper keeper;
  const std::string path = PortPath(n);
  if (path.empty()) return "no device is mapped to this port number";
  const detail::PortSource* source = detail::SourceOwning(path);
  std::string words = source ? source->ExplainOpenError(path, error) : detail::ExplainNativeOpenError(path, error);
  return words.empty() ? UsualWords(error) : words;
}

}  // namespace kep::os
