// The bytes that cross the line, so that every receiver can check what it got.
//
// Bulk data repeats a 251-byte sequence (a prime, so chunk sizes that are
// powers of two never line up with it). Lines are `length` bytes: a decimal
// line number, filler, CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kepbench {

inline constexpr size_t kPatternPeriod = 251;

inline uint8_t PatternByte(uint64_t position) {
  return static_cast<uint8_t>((position % kPatternPeriod) * 7 + 1);
}

// n bytes of the pattern, starting at stream position 0.
std::vector<uint8_t> PatternBytes(size_t n);

// A block to compare received data with: Window(position) points at the
// pattern's bytes for that stream position, for up to `span` bytes.
class PatternWindow {
 public:
  explicit PatternWindow(size_t span);
  const uint8_t* Window(uint64_t position) const {
    return block_.data() + position % kPatternPeriod;
  }
  size_t Span() const { return block_.size() - kPatternPeriod; }

 private:
  std::vector<uint8_t> block_;
};

// count lines of `length` bytes (length >= 12), each ending in CR LF.
std::string MakeLines(uint32_t count, uint32_t length);

// Whether `line` is a complete line of `length` bytes as MakeLines makes them.
bool IsWholeLine(const uint8_t* line, size_t size, uint32_t length);

}  // namespace kepbench
