#include "tty_input_queue.h"

#include <algorithm>
#include <cstring>

namespace kep::os::detail {

uint8_t* TtyInputQueue::Tail() {
  // Readers mostly take everything, so the bytes seldom need to move.
  if (head_ > 0) {
    std::memmove(block_.data(), block_.data() + head_, Size());
    tail_ -= head_;
    head_ = 0;
  }
  if (block_.size() < capacity_) block_.resize(capacity_);
  return block_.data() + tail_;
}

size_t TtyInputQueue::Take(uint8_t* target, size_t count) {
  const size_t taken = std::min(count, Size());
  if (taken > 0) std::memcpy(target, block_.data() + head_, taken);
  head_ += taken;
  if (head_ == tail_) Clear();
  return taken;
}

}  // namespace kep::os::detail
