// What the operating-system boundary (kep/os.h) tells of a present port
// without opening it (kep::os::DescribePorts). Kept apart so that public
// headers can name it without pulling in the constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kep/os_types.h"

namespace kep::os {

// Whether a present port could be opened now, as far as the system tells
// without opening it.
enum PortState {
  psFree,
  psBusy,          // another handle or program holds it
  psNoPermission,  // this process may not open the device
  psUnknown,       // the system tells it only to an open (Windows)
};

// What the system knows of a present port, learnt without opening it. Text
// members are empty where the system says nothing.
struct PortDescription {
  int32_t Port = 0;
  std::string Device;  // the path port n resolves to (PortPath)
  PortState State = psFree;
  // psBusy: the process holding the port, where it can be found (0: unknown).
  DWORD HolderProcessId = 0;
  std::string HolderName;
  std::string Group;         // the group owning the device node, where nodes have one
  std::string FriendlyName;  // the name the system shows people
  std::string HardwareId;    // the system's id of the hardware (a hardware id, a modalias)
  bool HasUsbIds = false;
  WORD VendorId = 0;
  WORD ProductId = 0;
  std::string Manufacturer;
  std::string Product;
  std::string SerialNumber;
  std::string Driver;
  std::vector<std::string> Aliases;  // other paths of the device, such as /dev/serial/by-id names
};

}  // namespace kep::os
