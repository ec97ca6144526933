// Whether this process runs under Wine: Wine's ntdll exports its version,
// Windows' does not.
#include "win32.h"

namespace kep::os::detail {

bool RunningUnderWine() {
  static const bool underWine = [] {
    const ::HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return underWine;
}

}  // namespace kep::os::detail
