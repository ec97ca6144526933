// Large blocks straight from mmap, their pages made present at once: a block
// that is filled right after (a large Send's bytes) would otherwise take a
// page fault per 4 KiB, which costs more than the copy itself.
#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include "kernel.h"
#include "virtual_memory_rules.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it
#endif

namespace kep::os {

namespace {

// The length of each block's mapping by its start: VirtualFree, as on
// Windows, is told only the start.
std::mutex gBlocksLock;
std::map<void*, SIZE_T> gBlocks;

}  // namespace

void* VirtualAlloc(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (!detail::IsSupportedAllocation(lpAddress, dwSize, flAllocationType, flProtect)) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* const block = mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Ignored: pages left absent come with their first write instead.
  (void)madvise(block, dwSize, MADV_POPULATE_WRITE);
  try {
    const std::lock_guard lock(gBlocksLock);
    gBlocks.emplace(block, dwSize);
  } catch (const std::bad_alloc&) {
    (void)munmap(block, dwSize);  // a mapping of this process's own: cannot fail
    detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

BOOL VirtualFree(void* lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (!detail::IsSupportedRelease(dwSize, dwFreeType)) return detail::Fail(ERROR_INVALID_PARAMETER);
  SIZE_T length = 0;
  {
    const std::lock_guard lock(gBlocksLock);
    const auto block = gBlocks.find(lpAddress);
    if (block == gBlocks.end()) return detail::Fail(ERROR_INVALID_ADDRESS);
    length = block->second;
    gBlocks.erase(block);
  }
  if (munmap(lpAddress, length) != 0) return detail::FailErrno();
  return TRUE;
}

}  // namespace kep::os
