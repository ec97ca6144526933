// Port enumeration: which port numbers are present, which can be opened now,
// and what the system knows of each present port.
#include <utility>

#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {

// The highest port number tried: 256 on an NT-family platform, 9 on any other.
int32_t HighestPort() { return Win32Platform == static_cast<int32_t>(os::VER_PLATFORM_WIN32_NT) ? 256 : 9; }

// The numbers worth trying, ascending: those the name mapping resolves, up to
// the highest. Every other number names no device, so trying it could only
// fail.
std::vector<int32_t> CandidatePorts() {
  const int32_t highest = HighestPort();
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
    if (handle_ == os::INVALID_HANDLE_VALUE) {
      // Held by another handle, or not open to this process: there all the same.
      const os::DWORD error = os::GetLastError();
      held_ = error == os::ERROR_ACCESS_DENIED || error == os::ERROR_PRIVILEGE_NOT_HELD;
    }
  }
  ~PortProbe() {
    // A handle this probe opened: closing it cannot fail.
    if (Opened()) (void)os::CloseHandle(handle_);
  }
  PortProbe(const PortProbe&) = delete;
  PortProbe& operator=(const PortProbe&) = delete;

  bool Opened() const { return handle_ != os::INVALID_HANDLE_VALUE; }
  bool Present() const { return Opened() || held_; }

 private:
  os::HANDLE handle_;
  bool held_ = false;
};

void EnumPorts(TStrings* PortList, bool (PortProbe::*Test)() const) {
  for (int32_t n : CandidatePorts()) {
    const PortProbe probe(n);
    if ((probe.*Test)()) PortList->Add(IntToStr(n));
  }
}

}  // namespace

void KepEnumPorts(TStrings* PortList) { EnumPorts(PortList, &PortProbe::Present); }

void KepEnumAccessiblePorts(TStrings* PortList) { EnumPorts(PortList, &PortProbe::Opened); }

std::vector<TKepPortInfo> KepDescribePorts() {
  std::vector<TKepPortInfo> ports = os::DescribePorts();
  const int32_t highest = HighestPort();
  std::erase_if(ports, [highest](const TKepPortInfo& port) { return port.Port < 1 || port.Port > highest; });
  return ports;
}

}  // namespace kep
