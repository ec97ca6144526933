// The bytes that the transfer tests of the real-UART tier send: a stream in
// which no lost, repeated or shifted byte goes unseen, computed at any
// offset by the guest and the host peer alike.
#pragma once

#include <cstdint>
#include <string>

namespace kep::uart {

inline uint8_t PatternByte(uint64_t Seed, uint64_t Offset) {
  uint64_t x = (Offset + 1) * 0x9E3779B97F4A7C15ull ^ Seed * 0xD1B54A32D192ED03ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x);
}

inline std::string PatternBytes(uint64_t Seed, uint64_t Offset, size_t Count) {
  std::string bytes(Count, '\0');
  for (size_t i = 0; i < Count; ++i) bytes[i] = static_cast<char>(PatternByte(Seed, Offset + i));
  return bytes;
}

}  // namespace kep::uart
