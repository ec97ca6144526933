#include "console.h"

#include <array>

namespace kepcom {

Style::Style(std::FILE* Stream) : terminal_(ShowsEscapes(Stream)) {}

std::string Style::Wrap(std::string_view Code, std::string_view Text) const {
  if (!terminal_) return std::string(Text);
  return "\x1b[" + std::string(Code) + "m" + std::string(Text) + "\x1b[0m";
}

std::string FormatBytes(double Bytes) {
  static constexpr std::array<const char*, 4> kUnits = {"B", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  // 1536 ends as 1.5 KiB. The bound on unit stops at GiB, so larger sizes keep that unit and just
  // grow.
  while (Bytes >= 1024.0 && unit + 1 < kUnits.size()) {
    Bytes /= 1024.0;
    ++unit;
  }
  std::array<char, 32> text{};
  if (unit == 0) {
    std::snprintf(text.data(), text.size(), "%.0f B", Bytes);
  } else {
    std::snprintf(text.data(), text.size(), "%.1f %s", Bytes, kUnits[unit]);
  }
  return text.data();
}

std::string FormatRate(double BytesPerSecond) { return FormatBytes(BytesPerSecond) + "/s"; }

std::string Printable(std::string_view Bytes) {
  std::string text;
  for (const char c : Bytes) {
    switch (c) {
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          text += c;
        } else {
          std::array<char, 8> escaped{};
          // Without the cast a negative char would be sign-extended and print as ffffffff instead
          // of ff.
          std::snprintf(escaped.data(), escaped.size(), "\\x%02x", static_cast<unsigned char>(c));
          text += escaped.data();
        }
    }
  }
  return text;
}

namespace {

// Written by the owner thread only; the signal handlers never print.
bool screenMidLine = false;

}  // namespace

void NoteScreenOutput(std::string_view Bytes) {
  if (!Bytes.empty()) screenMidLine = Bytes.back() != '\n';
}

void StartOwnLine(std::FILE* Stream) {
  std::fflush(stdout);
  if (!screenMidLine || !IsTerminal(stdout) || !IsTerminal(Stream)) return;
  std::fputc('\n', Stream);
  screenMidLine = false;
}

void PrintError(std::string_view Message) {
  StartOwnLine(stderr);
  std::fprintf(stderr, "kepcom: %.*s\n", static_cast<int>(Message.size()), Message.data());
}

}  // namespace kepcom
