// The keyboard of kepcom term: the controlling terminal's input switched to
// raw (every key at once, no echo, no signal keys, no CR/LF rewriting) for
// the session, and restored on every way out.
#pragma once

#include <signal.h>

namespace kepcom {

// One at a time per process. Output processing is left as it was, so that a
// line feed from the device still starts a new line on the screen.
//
// The saved settings come back when the object is destroyed, when the
// process calls exit(), and on SIGINT, SIGTERM, SIGHUP and SIGQUIT, whose
// handlers restore the terminal and then let the signal end the process as
// it would have.
class RawTerminal {
 public:
  // Raises RuntimeError when Fd's settings cannot be read or changed.
  explicit RawTerminal(int Fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  struct sigaction previous_[4];
};

}  // namespace kepcom
