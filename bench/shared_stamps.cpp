#include "shared_stamps.h"

#include <sys/mman.h>

#include "bench_error.h"

namespace kepbench {

namespace {

// Send stamps, then round trips.
size_t Bytes(size_t capacity) { return 2 * capacity * sizeof(std::atomic<int64_t>); }

}  // namespace

SharedStamps::SharedStamps(size_t capacity) : capacity_(capacity) {
  void* memory = mmap(nullptr, Bytes(capacity), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) ThrowErrno("mmap of the shared stamps");
  // A fresh anonymous mapping is zero-filled, which is a valid int64 atomic.
  slots_ = static_cast<std::atomic<int64_t>*>(memory);
}

SharedStamps::~SharedStamps() { munmap(slots_, Bytes(capacity_)); }

}  // namespace kepbench
