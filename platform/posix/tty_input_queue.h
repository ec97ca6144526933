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
  // Until SetupComm asks for another size.
  static constexpr size_t kDefaultCapacity = 4096;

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
  size_t capacity_ = kDefaultCapacity;
  std::vector<uint8_t> block_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace kep::os::detail
