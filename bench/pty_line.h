// One pseudo-terminal pair as a serial line: the slave is the device under
// test (the component's port or the reference loop's descriptor), the master
// is the far end, worked by the peer process.
//
// The pair keeps a slave descriptor of its own open, so that the master never
// reads end-of-file while the device side closes and opens, and sets the line
// raw at once, so that bytes pass unchanged both ways.
#pragma once

#include <string>

#include "kep/unique_fd.h"

namespace kepbench {

// The backend's owning descriptor, shared with the tests.
using kep::os::UniqueFd;

class PtyLine {
 public:
  // Raises BenchError when no pseudo-terminal can be had.
  PtyLine();

  // Non-blocking.
  int Master() const { return master_.Get(); }
  const std::string& SlavePath() const { return slavePath_; }
  // Opens the slave the way a program working on the descriptor itself
  // would: non-blocking, raw, not the controlling terminal.
  UniqueFd OpenSlave() const;

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string slavePath_;
};

// Port n (\\.\COMn) resolves to `path` while this object lives.
class MappedPort {
 public:
  MappedPort(int32_t n, const std::string& path);
  ~MappedPort();
  MappedPort(const MappedPort&) = delete;
  MappedPort& operator=(const MappedPort&) = delete;

 private:
  int32_t n_;
};

}  // namespace kepbench
