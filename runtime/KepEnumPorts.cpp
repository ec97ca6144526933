// Port enumeration: which port numbers are present, which can be opened now,
// and what the system knows of each present port.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {

namespace fs = std::filesystem;

// The numbers worth trying, ascending: those the name mapping resolves, up to
// 256 on an NT-family platform and 9 on any other. Every other number names
// no device, so trying it could only fail.
std::vector<int32_t> CandidatePorts() {
  const int32_t highest = Win32Platform == static_cast<int32_t>(os::VER_PLATFORM_WIN32_NT) ? 256 : 9;
  std::vector<int32_t> ports;
  for (int32_t n : os::MappedPorts())
    if (n >= 1 && n <= highest) ports.push_back(n);
  return ports;
}

// One trial open of port n, plain and exclusive; the handle is closed when the
// probe goes, also when an exception leaves the caller.
class PortProbe {
 public:
  explicit PortProbe(int32_t n) {
    const std::u16string name = u"\\\\.\\COM" + IntToStr(n);
    handle_ = os::CreateFileW(name.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                              os::OPEN_EXISTING, 0, nullptr);
    if (handle_ == os::INVALID_HANDLE_VALUE) inUse_ = os::GetLastError() == os::ERROR_ACCESS_DENIED;
  }
  ~PortProbe() {
    // A handle this probe opened: closing it cannot fail.
    if (Opened()) (void)os::CloseHandle(handle_);
  }
  PortProbe(const PortProbe&) = delete;
  PortProbe& operator=(const PortProbe&) = delete;

  bool Opened() const { return handle_ != os::INVALID_HANDLE_VALUE; }
  // Another handle holds the port exclusively.
  bool InUse() const { return inUse_; }
  bool Present() const { return Opened() || inUse_; }

 private:
  os::HANDLE handle_;
  bool inUse_ = false;
};

void EnumPorts(TStrings* PortList, bool (PortProbe::*Test)() const) {
  for (int32_t n : CandidatePorts()) {
    const PortProbe probe(n);
    if ((probe.*Test)()) PortList->Add(IntToStr(n));
  }
}

// ---- sysfs ---------------------------------------------------------------------

// The sysfs tree; KEP_SYSFS replaces it (a fake tree for tests).
fs::path SysfsRoot() {
  const char* root = std::getenv("KEP_SYSFS");
  return root && *root ? fs::path(root) : fs::path("/sys");
}

// The first line of a sysfs attribute, or nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& File) {
  std::ifstream in(File);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<uint16_t> ParseUsbId(const std::optional<std::string>& Text) {
  if (!Text || Text->size() != 4) return std::nullopt;
  uint16_t id = 0;
  for (char c : *Text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    id = static_cast<uint16_t>(id << 4 | digit);
  }
  return id;
}

// The USB device above a tty's device: the nearest ancestor with vendor and
// product ids, within the sysfs tree.
void DescribeUsbDevice(const fs::path& Root, fs::path Device, TKepPortInfo& Info) {
  const fs::path root = fs::weakly_canonical(Root);
  for (; Device.has_relative_path() && Device != root; Device = Device.parent_path()) {
    const auto vendor = ParseUsbId(ReadAttribute(Device / "idVendor"));
    const auto product = ParseUsbId(ReadAttribute(Device / "idProduct"));
    if (!vendor || !product) continue;
    Info.HasUsbIds = true;
    Info.VendorId = *vendor;
    Info.ProductId = *product;
    Info.Manufacturer = ReadAttribute(Device / "manufacturer").value_or("");
    Info.Product = ReadAttribute(Device / "product").value_or("");
    Info.SerialNumber = ReadAttribute(Device / "serial").value_or("");
    return;
  }
}

// What sysfs tells of the tty behind a device path (symbolic links such as
// /dev/serial/by-id/... followed): the driver, and the USB device if any.
void DescribeTty(const std::string& DevicePath, TKepPortInfo& Info) {
  std::error_code error;
  const fs::path node = fs::canonical(DevicePath, error);
  if (error) return;
  const fs::path root = SysfsRoot();
  const fs::path classEntry = root / "class" / "tty" / node.filename() / "device";
  const fs::path device = fs::canonical(classEntry, error);
  if (error) return;  // no sysfs entry: a pseudo-terminal, or no sysfs at all
  const fs::path driver = fs::read_symlink(device / "driver", error);
  if (!error) Info.Driver = driver.filename().string();
  DescribeUsbDevice(root, device, Info);
}

constexpr std::string_view kSimPrefix = "sim:";

}  // namespace

void KepEnumPorts(TStrings* PortList) { EnumPorts(PortList, &PortProbe::Present); }

void KepEnumAccessiblePorts(TStrings* PortList) { EnumPorts(PortList, &PortProbe::Opened); }

std::vector<TKepPortInfo> KepDescribePorts() {
  std::vector<TKepPortInfo> ports;
  for (int32_t n : CandidatePorts()) {
    TKepPortInfo info;
    {
      const PortProbe probe(n);
      if (!probe.Present()) continue;
      info.InUse = probe.InUse();
    }
    info.Port = n;
    info.Device = os::PortPath(n);
    if (info.Device.starts_with(kSimPrefix)) info.Driver = "kep-sim";
    else DescribeTty(info.Device, info);
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace kep
