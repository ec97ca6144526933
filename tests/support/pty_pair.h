// A pseudo-terminal pair for tests of the tty backend: the slave is the serial
// device under test, the master plays the far end of the line.
//
// The pair keeps a slave descriptor of its own open for its whole life, so the
// master never reads end-of-file while the device under test is closed and
// opened again, and it sets the line raw at construction (no echo, no line
// editing), so that bytes pass unchanged both ways before the device under
// test has configured anything.
//
// Thread safety: the master helpers may run on another thread than the one
// that opens the slave, e.g. a reader that drains the master while the test
// writes; one thread per direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kep/unique_fd.h"

namespace kep::test {

class PtyPair {
 public:
  // Throws std::system_error when no pseudo-terminal can be made.
  PtyPair();
  // Closes both ends and removes a port mapping made with MapToPort.
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The slave's path, e.g. "/dev/pts/3".
  const std::string& SlavePath() const { return slavePath_; }
  // The pair's own slave descriptor, for looking at the line's termios.
  int SlaveFd() const { return slaveFd_.Get(); }
  // The master descriptor (non-blocking); -1 after HangUp.
  int MasterFd() const { return masterFd_.Get(); }

  // Maps port n (\\.\COMn) to the slave with kep::os::SetPortPath until the
  // pair is destroyed. Child processes do not see this mapping: export
  // KEP_COM<n>=SlavePath() for them.
  void MapToPort(int32_t n);

  // The far end transmits: writes all bytes to the master, waiting for room
  // while the line is full. False when the time-out passed first or the
  // master failed.
  bool WriteMaster(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // What the far end received: reads from the master until n bytes have come
  // or the time-out has passed, and returns everything read.
  std::string ReadMaster(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads whatever arrives at the master within `window` (keep it short), for
  // checks that nothing more came.
  std::string ReadMasterFor(std::chrono::milliseconds window);

  // The far end goes away: closes the master, which hangs the line up.
  void HangUp();

 private:
  os::UniqueFd masterFd_;
  os::UniqueFd slaveFd_;
  std::string slavePath_;
  std::optional<int32_t> mappedPort_;
};

}  // namespace kep::test
