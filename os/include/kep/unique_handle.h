// An owned kep::os handle (an event, a device), closed when its owner goes:
// the one owning handle type of kepcomport. Null and INVALID_HANDLE_VALUE
// are no handle. Only the basic types come with it (kep/os_types.h).
#pragma once

#include <utility>

#include "kep/export.h"
#include "kep/os_types.h"

namespace kep::os {

class KEP_API UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~UniqueHandle() { Reset(); }

  HANDLE Get() const { return h_; }
  bool Valid() const;
  // Gives the handle up unclosed, to a caller that closes it itself.
  HANDLE Release() { return std::exchange(h_, nullptr); }
  // Closes the handle held, if any, and holds h.
  void Reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kep::os
