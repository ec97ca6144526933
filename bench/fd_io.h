// Blocking-with-deadline helpers over non-blocking descriptors: what the far
// side and the reference loops are made of, poll plus read or write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kepbench {

// Waits until fd is ready for `events` (POLLIN, POLLOUT) or the deadline
// (MonotonicNs) passes. False on time-out, on hang-up without the events, or
// when poll fails.
bool WaitFd(int fd, short events, int64_t deadlineNs);

// Writes all n bytes, waiting for room with poll. False when the deadline
// passed first or the descriptor failed.
bool WriteAll(int fd, const void* data, size_t n, int64_t deadlineNs);

// Reads exactly n bytes, waiting for them with poll. False when the deadline
// passed first or the descriptor failed.
bool ReadExactly(int fd, void* data, size_t n, int64_t deadlineNs);

}  // namespace kepbench
