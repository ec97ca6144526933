// The keyboard of kepcom term: the controlling terminal's input switched to
// raw (every key at once, no echo, no signal keys, no CR/LF rewriting) for
// the session, and restored on every way out. The platform's file is
// posix/raw_terminal.cpp (termios) or win/raw_terminal.cpp (console modes).
#pragma once

namespace kepcom {

// One at a time per process. Output processing is left as it was, so that a
// line feed from the device still starts a new line on the screen.
//
// The saved settings come back when the object is destroyed, when the
// process calls exit(), and on the events that RestoringEvents() names,
// whose handlers restore the terminal and then let the event end the
// process as it would have.
class RawTerminal {
 public:
  // Raises RuntimeError when Fd's settings cannot be read or changed.
  explicit RawTerminal(int Fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // "SIGINT, SIGTERM, SIGHUP or SIGQUIT", for the help.
  static const char* RestoringEvents();
};

}  // namespace kepcom
