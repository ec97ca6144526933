// Growable byte buffers: the capacity grows by exactly what is asked (the
// memory underneath is reserved ahead); positions go back to 0 when drained,
// and the unread bytes move to the front before a growth.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "uKepComport.h"

namespace kep {

TKepCustomBuffer::~TKepCustomBuffer() { std::free(FData); }

void TKepCustomBuffer::Grow(uint32_t Count) {
  if (Count == 0) return;
  // In 64 bits: a 32-bit size_t would wrap and shrink the buffer.
  const uint64_t wanted = uint64_t{FCapacity} + Count;
  if (wanted > MaxCapacity) throw EOutOfMemory("Out of memory");
  const auto size = static_cast<size_t>(wanted);
  if (size > FReserved) {
    // Twice what is held, or exactly what is asked when that is more (or
    // when doubling cannot be had).
    size_t reserve = std::max<size_t>(size, std::min<size_t>(size_t{FReserved} * 2, MaxCapacity));
    void* block = std::realloc(FData, reserve);
    if (!block && reserve > size) block = std::realloc(FData, reserve = size);
    if (!block) throw EOutOfMemory("Out of memory");
    FData = static_cast<uint8_t*>(block);
    FReserved = static_cast<uint32_t>(reserve);
  }
  FCapacity = static_cast<uint32_t>(size);
}

int32_t TKepCustomBuffer::Compact() {
  const int32_t consumed = FReadPtr;
  if (consumed == 0) return 0;
  std::memmove(FData, FData + consumed, static_cast<size_t>(FWritePtr - consumed));
  FWritePtr -= consumed;
  FReadPtr = 0;
  return consumed;
}

void TKepTxBuffer::Clear() {
  std::free(FData);
  FData = nullptr;
  FCount = 0;
  FCapacity = 0;
  FReserved = 0;
  FReadPtr = 0;
  FWritePtr = 0;
}

void TKepTxBuffer::Empty() {
  FCount = 0;
  FReadPtr = 0;
  FWritePtr = 0;
}

void TKepTxBuffer::Write(const void* Data, int32_t Len) {
  if (Len <= 0) return;
  if (int64_t{FCount} + Len > MaxCapacity) throw EOutOfMemory("Out of memory");
  // A transfer appended to while it runs never drains the buffer.
  if (int64_t{FWritePtr} + Len > int64_t{FCapacity}) Compact();
  const int64_t freeSpace = int64_t{FCapacity} - FWritePtr;
  if (freeSpace < Len) Grow(static_cast<uint32_t>(Len - freeSpace));
  std::memcpy(FData + FWritePtr, Data, static_cast<size_t>(Len));
  FWritePtr += Len;
  FCount += Len;
}

void TKepTxBuffer::Prepend(const void* Data, int32_t Len) {
  if (Len <= 0) return;
  if (int64_t{FCount} + Len > MaxCapacity) throw EOutOfMemory("Out of memory");
  if (FReadPtr < Len) {
    // The unread bytes move up to make room in front of them.
    const int32_t shift = Len - FReadPtr;
    const int64_t end = int64_t{FWritePtr} + shift;
    if (end > int64_t{FCapacity}) Grow(static_cast<uint32_t>(end - FCapacity));
    if (FCount != 0) std::memmove(FData + FReadPtr + shift, FData + FReadPtr, static_cast<size_t>(FCount));
    FReadPtr += shift;
    FWritePtr += shift;
  }
  FReadPtr -= Len;
  std::memcpy(FData + FReadPtr, Data, static_cast<size_t>(Len));
  FCount += Len;
}

bool TKepTxBuffer::Read(const uint8_t*& Data, int32_t& Len) {
  if (FCount == 0 || Len < 1) return false;
  if (Len > FCount) Len = FCount;
  Data = FData + FReadPtr;
  FCount -= Len;
  FReadPtr += Len;
  if (FCount == 0) {
    FReadPtr = 0;
    FWritePtr = 0;
  }
  return true;
}

}  // namespace kep
