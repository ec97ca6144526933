// The bytes each direction of a soak line carries: a stream fixed by its
// seed, so that the sender makes it and the receiver checks it at any offset
// without either keeping what went before. The fault tests use it too.
//
// The stream is random bytes in blocks of 64, about one block in sixteen
// ending in CR LF, so that line mode sees lines of about 1 KiB and none
// longer than a few tens of KiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kepsoak {

inline constexpr char kLineEnd[] = "\r\n";

class SoakStream {
 public:
  explicit SoakStream(uint64_t Seed) : seed_(Seed) {}

  // The Count bytes from Offset on.
  void Fill(uint64_t Offset, uint8_t* Data, size_t Count) const {
    uint8_t block[kBlock];
    while (Count != 0) {
      const size_t start = static_cast<size_t>(Offset % kBlock);
      const size_t take = std::min(Count, kBlock - start);
      MakeBlock(Offset / kBlock, block);
      std::memcpy(Data, block + start, take);
      Data += take;
      Offset += take;
      Count -= take;
    }
  }

 private:
  static constexpr size_t kBlock = 64;

  static uint64_t SplitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }

  void MakeBlock(uint64_t Index, uint8_t (&Block)[kBlock]) const {
    const uint64_t base = SplitMix(seed_ ^ SplitMix(Index));
    for (size_t word = 0; word < kBlock / 8; ++word) {
      const uint64_t value = SplitMix(base + word);
      std::memcpy(Block + word * 8, &value, 8);
    }
    if ((base >> 60) == 0) {
      Block[kBlock - 2] = '\r';
      Block[kBlock - 1] = '\n';
    }
  }

  uint64_t seed_;
};

// Checks what arrives, in order, against the stream.
class StreamChecker {
 public:
  explicit StreamChecker(uint64_t Seed, uint64_t From = 0) : stream_(Seed), checked_(From) {}

  // False from the first mismatch on; its offset is kept.
  bool Check(const uint8_t* Data, size_t Count) {
    uint8_t expected[4096];
    for (size_t done = 0; done < Count && !firstMismatch_;) {
      const size_t take = std::min(Count - done, sizeof expected);
      stream_.Fill(checked_ + done, expected, take);
      const auto* differs = std::mismatch(expected, expected + take, Data + done).first;
      if (differs != expected + take)
        firstMismatch_ = checked_ + done + static_cast<size_t>(differs - expected);
      done += take;
    }
    checked_ += Count;
    return !firstMismatch_;
  }
  uint64_t Checked() const { return checked_; }
  std::optional<uint64_t> FirstMismatch() const { return firstMismatch_; }

 private:
  SoakStream stream_;
  uint64_t checked_;
  std::optional<uint64_t> firstMismatch_;
};

}  // namespace kepsoak
