// Placeholder until the tty backend lands: no tty can be opened yet.
#include "kernel.h"

namespace kep::os::detail {

std::shared_ptr<SerialDevice> OpenTtyDevice(const std::string&, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace kep::os::detail
