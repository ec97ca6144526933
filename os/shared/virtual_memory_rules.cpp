/*
 * Judges the arguments by exact equality, so MEM_COMMIT alone or with a further flag is refused;
 * neither function sets an error.
 */
#include "virtual_memory_rules.h"

namespace kep::os::detail {

bool IsSupportedAllocation(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  return lpAddress == nullptr && dwSize != 0 && flAllocationType == (MEM_COMMIT | MEM_RESERVE) &&
         flProtect == PAGE_READWRITE;
}

bool IsSupportedRelease(SIZE_T dwSize, DWORD dwFreeType) { return dwSize == 0 && dwFreeType == MEM_RELEASE; }

}  // namespace kep::os::detail
