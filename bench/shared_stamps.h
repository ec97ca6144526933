// Time stamps that the peer process writes and this process reads: one
// anonymous shared mapping made before the fork, so both see the same slots.
// Beside each message's send stamp the peer keeps its round trip, from the
// stamp until the whole reply had arrived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kepbench {

class SharedStamps {
 public:
  // Raises BenchError when the mapping cannot be had.
  explicit SharedStamps(size_t capacity);
  ~SharedStamps();
  SharedStamps(const SharedStamps&) = delete;
  SharedStamps& operator=(const SharedStamps&) = delete;

  size_t Capacity() const { return capacity_; }
  // The writer stores a stamp before the write() that carries the message;
  // the reader loads it after the message arrived. The kernel's hand-over of
  // the bytes orders the two; release/acquire says so to the compiler.
  void Store(size_t i, int64_t ns) { slots_[i].store(ns, std::memory_order_release); }
  int64_t Load(size_t i) const { return slots_[i].load(std::memory_order_acquire); }
  // Read after the peer's job has ended, which orders them.
  void StoreRoundTrip(size_t i, int64_t ns) { slots_[capacity_ + i].store(ns, std::memory_order_relaxed); }
  int64_t LoadRoundTrip(size_t i) const { return slots_[capacity_ + i].load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<int64_t>::is_always_lock_free, "stamps must be shareable between processes");
  std::atomic<int64_t>* slots_;
  size_t capacity_;
};

}  // namespace kepbench
