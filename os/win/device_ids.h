// Internal: what Windows' device ids tell of a USB serial port.
#pragma once

#include <optional>
#include <string>

#include "kep/os_types.h"

namespace kep::os::detail {

struct UsbIds {
  WORD VendorId = 0;
  WORD ProductId = 0;
};

// "VID_0403" and "PID_6001" (four hex digits each, any case) in a hardware
// or instance id, however they are joined ("&", "+").
std::optional<UsbIds> UsbIdsIn(const std::string& id);

// The serial number in a device instance id: the last part of a USB
// device's ("USB\VID_2341&PID_0043\8573..."), the third field of an FTDI
// bus device's ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", less the letter
// FTDI gives the channel). Empty where Windows made the part up (an "&" in
// it) or the id has none.
std::string SerialNumberIn(const std::string& instanceId);

}  // namespace kep::os::detail
