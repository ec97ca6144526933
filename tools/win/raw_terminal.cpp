// The raw keyboard on Windows: the console's input modes without line
// editing, echo and Ctrl-C processing, with virtual-terminal input where the
// console has it (then arrow and function keys arrive as the escape
// sequences a POSIX terminal sends). Ctrl-Break and closing the console
// still end the process, after the handler below has restored the modes.
#include "raw_terminal.h"

#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "cli.h"

namespace kepcom {

namespace {

// Written before the handler is registered, read by it on the thread the
// console starts for it.
HANDLE savedConsole = INVALID_HANDLE_VALUE;
DWORD savedMode = 0;
std::atomic<bool> sessionActive{false};

void RestoreSaved() {
  if (!sessionActive.exchange(false)) return;
  // On the way out there is nobody left to tell of a failure.
  (void)SetConsoleMode(savedConsole, savedMode);
}

// FALSE: the next handler, in the end the default one, acts on the event.
BOOL WINAPI RestoreOnControl(DWORD) {
  RestoreSaved();
  return FALSE;
}

extern "C" void RestoreAtExit() { RestoreSaved(); }

[[noreturn]] void Fail(const char* What) {
  throw RuntimeError(std::string("terminal: ") + What + " (system error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

RawTerminal::RawTerminal(int Fd) {
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(Fd));
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) == FALSE) Fail("cannot read its settings");
  savedConsole = console;
  savedMode = mode;
  static const bool registered = std::atexit(RestoreAtExit) == 0;
  static_cast<void>(registered);  // without it, a normal return still restores
  sessionActive = true;
  // Adding a handler fails only when the process is out of memory, and then
  // only Ctrl-Break leaves the console raw.
  (void)SetConsoleCtrlHandler(RestoreOnControl, TRUE);
  const DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                                ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
  if (SetConsoleMode(console, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) != FALSE) return;
  // A console before Windows 10 has no virtual-terminal input: plain keys only.
  if (SetConsoleMode(console, raw) != FALSE) return;
  const DWORD error = GetLastError();
  sessionActive = false;
  (void)SetConsoleCtrlHandler(RestoreOnControl, FALSE);
  SetLastError(error);
  Fail("cannot switch to raw input");
}

RawTerminal::~RawTerminal() {
  RestoreSaved();
  (void)SetConsoleCtrlHandler(RestoreOnControl, FALSE);
}

const char* RawTerminal::RestoringEvents() { return "Ctrl-Break or the console window closing"; }

}  // namespace kepcom
