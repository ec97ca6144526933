#include "raw_terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"

namespace kepcom {

namespace {

constexpr std::array<int, 4> kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by signal handlers, hence plain globals: what to restore, and whether
// a session is active.
termios savedSettings;
int savedFd = -1;
volatile sig_atomic_t sessionActive = 0;
// The handlers that were there before the session's; owner thread only.
struct sigaction previousActions[kRestoringSignals.size()];

// Async-signal-safe: tcsetattr is, and nothing else is called.
void RestoreSaved() {
  if (sessionActive == 0) return;
  sessionActive = 0;
  // On the way out there is nobody left to tell of a failure.
  (void)tcsetattr(savedFd, TCSAFLUSH, &savedSettings);
}

extern "C" void RestoreAndResignal(int Signal) {
  RestoreSaved();
  // Blocked while this handler runs: the default action follows its return.
  // Neither call can fail for a signal that has just been delivered.
  (void)::signal(Signal, SIG_DFL);
  (void)::raise(Signal);
}

extern "C" void RestoreAtExit() { RestoreSaved(); }

[[noreturn]] void Fail(const char* What) {
  throw RuntimeError(std::string("terminal: ") + What + ": " + std::strerror(errno));
}

}  // namespace

RawTerminal::RawTerminal(int Fd) {
  termios settings{};
  if (tcgetattr(Fd, &settings) != 0) Fail("cannot read its settings");
  savedSettings = settings;
  savedFd = Fd;
  static const bool registered = std::atexit(RestoreAtExit) == 0;
  static_cast<void>(registered);  // without it, a normal return still restores

  struct sigaction action {};
  action.sa_handler = RestoreAndResignal;
  sigemptyset(&action.sa_mask);
  // sigaction fails only for invalid signals, and these are valid.
  for (size_t i = 0; i < kRestoringSignals.size(); ++i) (void)sigaction(kRestoringSignals[i], &action, &previousActions[i]);

  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  sessionActive = 1;
  if (tcsetattr(Fd, TCSAFLUSH, &settings) != 0) {
    const int error = errno;
    sessionActive = 0;
    for (size_t i = 0; i < kRestoringSignals.size(); ++i) (void)sigaction(kRestoringSignals[i], &previousActions[i], nullptr);
    errno = error;
    Fail("cannot switch to raw input");
  }
}

const char* RawTerminal::RestoringEvents() { return "SIGINT, SIGTERM, SIGHUP or SIGQUIT"; }

RawTerminal::~RawTerminal() {
  RestoreSaved();
  for (size_t i = 0; i < kRestoringSignals.size(); ++i) (void)sigaction(kRestoringSignals[i], &previousActions[i], nullptr);
}

}  // namespace kepcom
