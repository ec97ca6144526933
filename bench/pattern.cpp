/*
 * Builds the bulk pattern and the numbered lines that senders write and receivers compare against.
 */
#include "pattern.h"

namespace kepbench {

std::vector<uint8_t> PatternBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

// The extra period leaves span bytes readable even from the last offset, 250.
PatternWindow::PatternWindow(size_t span) : block_(PatternBytes(span + kPatternPeriod)) {}

std::string MakeLines(uint32_t count, uint32_t length) {
  constexpr uint32_t kDigits = 10;
  std::string lines(static_cast<size_t>(count) * length, '.');
  char* line = lines.data();
  for (uint32_t number = 0; number < count; ++number, line += length) {
    uint32_t rest = number;
    for (uint32_t digit = kDigits; digit-- > 0; rest /= 10)
      line[digit] = static_cast<char>('0' + rest % 10);
    line[length - 2] = '\r';
    line[length - 1] = '\n';
  }
  return lines;
}

bool IsWholeLine(const uint8_t* line, size_t size, uint32_t length) {
  return size == length && line[0] >= '0' && line[0] <= '9' && line[length - 2] == '\r' &&
         line[length - 1] == '\n';
}

}  // namespace kepbench
