/*
 * Hands bytes from the reading thread to the owner thread: Deliver and End fill the shared state
 * under the lock, then signal, and Take empties it.
 */
#include "input_reader.h"

#include <utility>

#include "owner_loop.h"

namespace kepcom {

InputReader::Arrival InputReader::Take() {
  std::lock_guard lock(lock_);
  Arrival arrival{std::move(pending_), ended_, error_};
  // A moved-from string has unspecified contents.
  pending_.clear();
  return arrival;
}

void InputReader::Deliver(std::string_view Bytes) {
  {
    std::lock_guard lock(lock_);
    pending_.append(Bytes);
  }
  wake_.Signal();
}

void InputReader::End(std::string Error) {
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    error_ = std::move(Error);
  }
  wake_.Signal();
}

}  // namespace kepcom
