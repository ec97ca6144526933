// What every backend's VirtualAlloc and VirtualFree take: the one kind of
// block the component asks for, and its release.
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

// Null address, a size above 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE.
bool IsSupportedAllocation(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// dwSize 0 and MEM_RELEASE.
bool IsSupportedRelease(SIZE_T dwSize, DWORD dwFreeType);

}  // namespace kep::os::detail
