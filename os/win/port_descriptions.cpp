// Port descriptions of the Windows backend (kep::os::DescribePorts), read from
// the device manager through SetupAPI without opening a port: opening one can
// block for seconds (Bluetooth ports) and toggles DTR and RTS on real boards.
// A COM name that the device manager does not know (a link of Wine's, some
// virtual ports) is described by its path alone. Whether another program
// holds a port Windows tells only to an open, so the state is unknown.
#include <algorithm>
#include <vector>

#include "device_ids.h"
#include "win32.h"

// After <windows.h> (win32.h).
#include <setupapi.h>

namespace kep::os::detail {

namespace {

// GUID_DEVINTERFACE_COMPORT (ntddser.h) and GUID_DEVCLASS_PORTS (devguid.h).
constexpr ::GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr ::GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

// The COM name of a device path: "COM5" of "\\.\COM5"; empty for others.
std::wstring ComName(const std::string& path) {
  const std::string prefix = "\\\\.\\";
  const std::string name = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return L"";
  return std::wstring(name.begin(), name.end());
}

// A string (or the first of a list of strings) property of a device.
std::string Property(::HDEVINFO set, ::SP_DEVINFO_DATA& device, ::DWORD property) {
  ::DWORD size = 0;
  (void)::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &size);
  if (size == 0) return "";
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
  auto* bytes = reinterpret_cast<::BYTE*>(value.data());
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, bytes, size, nullptr)) {
    return "";
  }
  return Utf8(value.data());
}

std::wstring PortNameOf(::HDEVINFO set, ::SP_DEVINFO_DATA& device) {
  const ::HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return L"";
  wchar_t name[64] = {};
  ::DWORD size = sizeof name - sizeof(wchar_t);
  ::DWORD type = 0;
  const bool read = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                       reinterpret_cast<::BYTE*>(name), &size) == ERROR_SUCCESS &&
                    type == REG_SZ;
  ::RegCloseKey(key);
  return read ? name : L"";
}

void Fill(::HDEVINFO set, ::SP_DEVINFO_DATA& device, PortDescription& description) {
  description.FriendlyName = Property(set, device, SPDRP_FRIENDLYNAME);
  description.HardwareId = Property(set, device, SPDRP_HARDWAREID);
  description.Manufacturer = Property(set, device, SPDRP_MFG);
  description.Product = Property(set, device, SPDRP_DEVICEDESC);
  description.Driver = Property(set, device, SPDRP_SERVICE);
  if (const auto ids = UsbIdsIn(description.HardwareId)) {
    description.HasUsbIds = true;
    description.VendorId = ids->VendorId;
    description.ProductId = ids->ProductId;
  }
  wchar_t instance[512] = {};
  if (::SetupDiGetDeviceInstanceIdW(set, &device, instance, 511, nullptr)) {
    description.SerialNumber = SerialNumberIn(Utf8(instance));
  }
}

// Looks for the device whose port name is `name` among the devices of the
// COM port interface, then of the Ports class (ports without the interface).
bool FindInDeviceManager(const std::wstring& name, PortDescription& description) {
  const struct {
    const ::GUID* guid;
    ::DWORD flags;
  } lists[] = {{&kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
               {&kPortsClass, DIGCF_PRESENT}};
  for (const auto& list : lists) {
    const ::HDEVINFO set = ::SetupDiGetClassDevsW(list.guid, nullptr, nullptr, list.flags);
    if (set == INVALID_HANDLE_VALUE) continue;
    bool found = false;
    ::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (::DWORD i = 0; !found && ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
      if (_wcsicmp(PortNameOf(set, device).c_str(), name.c_str()) != 0) continue;
      Fill(set, device, description);
      found = true;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    if (found) return true;
  }
  return false;
}

}  // namespace

std::optional<PortDescription> DescribeNativePort(const std::string& path) {
  PortDescription description;
  description.State = psUnknown;
  const std::wstring name = ComName(path);
  if (!name.empty()) (void)FindInDeviceManager(name, description);
  return description;
}

std::string ExplainNativeOpenError(const std::string&, DWORD) { return ""; }

}  // namespace kep::os::detail
