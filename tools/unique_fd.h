// An owned file descriptor, closed when its owner goes. Closing preserves
// errno, so that an error path can report the call that failed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kepcom {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int Fd) : fd_(Fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& Other) noexcept : fd_(std::exchange(Other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& Other) noexcept {
    if (this != &Other) {
      Reset();
      fd_ = std::exchange(Other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ < 0) return;
    const int saved = errno;
    // Nothing to do about a failed close: the descriptor is gone either way.
    (void)::close(std::exchange(fd_, -1));
    errno = saved;
  }

 private:
  int fd_ = -1;
};

}  // namespace kepcom
