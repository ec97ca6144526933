// kernel32's own, within the calls the other backends have.
#include "win32.h"
#include "virtual_memory_rules.h"

namespace kep::os {

using detail::Fail;
using detail::Forwarded;

void* VirtualAlloc(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (!detail::IsSupportedAllocation(lpAddress, dwSize, flAllocationType, flProtect)) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The caller's address, type and protection serve only the check above: the system picks the
  // place, and the pages come zeroed.
  void* const block = ::VirtualAlloc(nullptr, dwSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  return Forwarded(block, block == nullptr);
}

BOOL VirtualFree(void* lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (!detail::IsSupportedRelease(dwSize, dwFreeType)) return Fail(ERROR_INVALID_PARAMETER);
  // MEM_RELEASE demands size 0 and the base address VirtualAlloc returned; it frees the whole
  // block, never part of it.
  return Forwarded(::VirtualFree(lpAddress, 0, MEM_RELEASE));
}

}  // namespace kep::os
