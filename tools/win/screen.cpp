// The screen on Windows: a terminal is a console, which shows escape
// sequences only with its virtual-terminal processing on (process_setup.cpp
// asks for it). Whatever else a handle is (a pipe, a file, NUL), it is no
// console.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <string>

#include "cli.h"
#include "console.h"

namespace kepcom {

namespace {

HANDLE HandleOf(std::FILE* Stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(Stream))); }

}  // namespace

bool IsTerminal(std::FILE* Stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(Stream), &mode) != FALSE;
}

int TerminalWidth(std::FILE* Stream, int Fallback) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(HandleOf(Stream), &info) == FALSE) return Fallback;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : Fallback;
}

bool ShowsEscapes(std::FILE* Stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(Stream), &mode) != FALSE && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteToScreen(std::string_view Bytes) {
  NoteScreenOutput(Bytes);
  const HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!Bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(Bytes.size(), 1 << 20));
    if (WriteFile(screen, Bytes.data(), chunk, &written, nullptr) == FALSE)
      throw RuntimeError("cannot write to the screen (system error " + std::to_string(GetLastError()) + ")");
    Bytes.remove_prefix(written);
  }
}

}  // namespace kepcom
