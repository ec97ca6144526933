// The driver's input queue of a tty: bytes taken from the kernel ahead of the
// application's reads, as a serial driver takes them from its UART into the
// queue that SetupComm sizes. The terminal layer alone holds little (4095
// bytes in a pseudo-terminal's line discipline), so without this queue a
// reader that asks for what is queued, as the event-driven readers do, would
// need a device event and a read for every 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kep::os::detail {

class TtyInputQueue {
 public:
  // The least size, also until SetupComm asks for one: what the kernel may
  // hold for a line (a pseudo-terminal buffers 64 KiB beside the 4 KiB of its
  // line discipline), so that one look at an arrival can take all of it.
  static constexpr size_t kLeastCapacity = size_t{64} << 10;

  // Bytes already queued stay, also beyond a smaller capacity.
  void SetCapacity(size_t capacity) { capacity_ = capacity; }
  size_t Size() const { return tail_ - head_; }
  size_t Room() const { return capacity_ > Size() ? capacity_ - Size() : 0; }

  // Room() writable bytes behind the queued ones; Added tells how many were
  // written. The block is allocated at the first use.
  uint8_t* Tail();
  void Added(size_t count) { tail_ += count; }

  // Moves up to `count` of the oldest bytes to `target`; returns how many.
  size_t Take(uint8_t* target, size_t count);
  void Clear() { head_ = tail_ = 0; }

 private:
  size_t capacity_ = kLeastCapacity;
  std::vector<uint8_t> block_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace kep::os::detail
