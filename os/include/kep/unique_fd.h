// An owned file descriptor, closed when its owner goes: the one owning
// descriptor type of kepcomport, for the code that works with descriptors on
// the Linux side of kep::os (its backend, the tests, the benchmarks, kepcom).
// Closing preserves errno, so an error path can return after the failing call
// and leave its errno for the caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kep::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      // Nothing to do about a failed close: the descriptor is gone either way.
      (void)::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kep::os
