// The default port table on Windows (kep::os::PortPath): port n is \\.\COMn
// itself, so there is nothing to map; the ports this machine has are the
// COMn names of its MS-DOS device namespace.
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "win32.h"

namespace kep::os::detail {

std::string DefaultPortPath(int32_t n) { return n < 1 ? "" : "\\\\.\\COM" + std::to_string(n); }

std::vector<int32_t> PresentDefaultPorts() {
  // Every name of the namespace, each ended by a null, the list by another.
  std::vector<wchar_t> names(64 * 1024);
  for (;;) {
    if (::QueryDosDeviceW(nullptr, names.data(), static_cast<::DWORD>(names.size())) != 0) break;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= 16 * 1024 * 1024) return {};
    names.resize(names.size() * 2);
  }
  std::vector<int32_t> ports;
  for (const wchar_t* name = names.data(); *name != L'\0'; name += std::wcslen(name) + 1) {
    const std::wstring_view entry(name);
    if (entry.size() <= 3 || entry.substr(0, 3) != L"COM") continue;
    std::string digits;
    for (const wchar_t c : entry.substr(3)) digits.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (const auto n = ParsePortNumber(digits)) ports.push_back(*n);
  }
  return ports;
}

}  // namespace kep::os::detail
