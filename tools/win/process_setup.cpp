// On Windows the standard streams carry bytes as they are (the C runtime
// would turn every line feed into CR LF, received data and recv's output
// included), and a console is asked to interpret escape sequences, as every
// POSIX terminal does; one that refuses (before Windows 10) gets plain text.
#include "process_setup.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kepcom {

namespace {

struct SavedMode {
  DWORD handleId;
  DWORD mode = 0;
  bool changed = false;
};

// Read by the exit handler only, after main.
std::array<SavedMode, 2> savedModes = {SavedMode{STD_OUTPUT_HANDLE}, SavedMode{STD_ERROR_HANDLE}};

// The console belongs to the shell as well: it gets its modes back.
extern "C" void RestoreOutputModes() {
  // On the way out there is nobody left to tell of a failure.
  for (const SavedMode& saved : savedModes)
    if (saved.changed) (void)SetConsoleMode(GetStdHandle(saved.handleId), saved.mode);
}

}  // namespace

void PrepareProcess() {
  // Only fails for a stream that is not open, which then stays as it was.
  for (std::FILE* stream : {stdin, stdout, stderr}) (void)_setmode(_fileno(stream), _O_BINARY);
  for (SavedMode& saved : savedModes) {
    const HANDLE handle = GetStdHandle(saved.handleId);
    if (GetConsoleMode(handle, &saved.mode) == FALSE) continue;
    if ((saved.mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) continue;
    // A console that does not have the mode refuses it, and stays plain.
    saved.changed = SetConsoleMode(handle, saved.mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
  }
  static const bool registered = std::atexit(RestoreOutputModes) == 0;
  static_cast<void>(registered);  // without it, the console keeps the mode
}

}  // namespace kepcom
