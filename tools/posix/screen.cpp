// The screen on POSIX: a terminal is a tty, and every tty shows escape
// sequences.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"
#include "console.h"

namespace kepcom {

bool IsTerminal(std::FILE* Stream) { return isatty(fileno(Stream)) == 1; }

// A failed query and a reported width of zero columns both give Fallback.
int TerminalWidth(std::FILE* Stream, int Fallback) {
  winsize size{};
  if (ioctl(fileno(Stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return Fallback;
}

bool ShowsEscapes(std::FILE* Stream) { return IsTerminal(Stream); }

void WriteToScreen(std::string_view Bytes) {
  NoteScreenOutput(Bytes);
  while (!Bytes.empty()) {
    // One write may take only part of Bytes. The loop drops what was taken: of 10 bytes with 4
    // taken, 6 go into the next round. A call interrupted by a signal is repeated with the same
    // bytes.
    const ssize_t written = ::write(STDOUT_FILENO, Bytes.data(), Bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw RuntimeError(std::string("cannot write to the screen: ") + std::strerror(errno));
    Bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace kepcom
