// What kepcom prints besides data: styling that only a terminal gets,
// human-readable sizes and rates, and the one-line error format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kepcom {

// The parts that differ between the platforms are in posix/screen.cpp and
// win/screen.cpp: whether a stream is a terminal (a console on Windows), its
// width, whether it shows escape sequences, and writing to the screen.
bool IsTerminal(std::FILE* Stream);
// Columns of the terminal behind Stream, or Fallback when it is none.
int TerminalWidth(std::FILE* Stream, int Fallback = 80);
// Whether Stream is a terminal that interprets escape sequences (a Windows
// console only with its virtual-terminal processing on).
bool ShowsEscapes(std::FILE* Stream);

// Text attributes for one stream: escape sequences on a terminal that shows
// them, nothing when the stream is piped or redirected.
class Style {
 public:
  explicit Style(std::FILE* Stream);
  bool Terminal() const { return terminal_; }
  std::string Bold(std::string_view Text) const { return Wrap("1", Text); }
  std::string Dim(std::string_view Text) const { return Wrap("2", Text); }
  std::string Good(std::string_view Text) const { return Wrap("32", Text); }
  std::string Bad(std::string_view Text) const { return Wrap("1;31", Text); }

 private:
  std::string Wrap(std::string_view Code, std::string_view Text) const;
  bool terminal_;
};

// "1.5 MiB", "512 B".
std::string FormatBytes(double Bytes);
// "1.5 MiB/s".
std::string FormatRate(double BytesPerSecond);
// Bytes as a C-like literal: printable ASCII as is, the rest escaped ("ab\r\n\x01").
std::string Printable(std::string_view Bytes);

// Writes Bytes to stdout unbuffered, as they are, and notes them for
// StartOwnLine. Raises RuntimeError when the screen cannot be written.
void WriteToScreen(std::string_view Bytes);

// Data written to stdout, so that a message on a shared screen can start a
// line of its own: true while the last byte shown is not a line feed.
void NoteScreenOutput(std::string_view Bytes);
// Ends a line that data left open on the screen, when stdout and Stream are
// both terminals (and so, as far as can be told, the same screen).
void StartOwnLine(std::FILE* Stream);

// "kepcom: <Message>" on stderr, one line of its own.
void PrintError(std::string_view Message);

}  // namespace kepcom
