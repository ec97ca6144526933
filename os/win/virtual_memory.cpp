// kernel32's own, within the calls the other backends have.
#include "win32.h"

namespace kep::os {

using detail::Fail;
using detail::Forwarded;

void* VirtualAlloc(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_COMMIT | MEM_RESERVE) ||
      flProtect != PAGE_READWRITE) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* const block = ::VirtualAlloc(nullptr, dwSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  return Forwarded(block, block == nullptr);
}

BOOL VirtualFree(void* lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (dwSize != 0 || dwFreeType != MEM_RELEASE) return Fail(ERROR_INVALID_PARAMETER);
  return Forwarded(::VirtualFree(lpAddress, 0, MEM_RELEASE));
}

}  // namespace kep::os
