// The chunks of a transfer: bytes are copied once, into the block their
// writes are issued from, and small blocks are recycled instead of being
// faulted in anew.
#include <algorithm>
#include <cstring>
#include <new>

#include "KepComPortPrivate.h"

namespace kep {

namespace {

// While a transfer runs: enough spare blocks for its steady state. A Send
// whose bytes would need more goes into one large block of the system's
// pages instead, which goes back whole when it is freed.
constexpr size_t kMinSpare = 2;
constexpr uint64_t kTransferSpareBytes = uint64_t{1} << 20;
// Between transfers.
constexpr uint64_t kIdleSpareBytes = uint64_t{64} << 10;
constexpr size_t kMaxBare = 16;
// Chunks smaller than this wait together in blocks of this size and are cut
// out of them when written.
constexpr uint32_t kSmallestBlock = 4096;

std::shared_ptr<uint8_t[]> NewBlock(size_t Size) {
  // Left uninitialised: every byte handed out is copied in first.
  return std::shared_ptr<uint8_t[]>(new uint8_t[Size]);
}

// The block of a large Send, filled at once and given back to the system
// when its last byte has been written.
std::shared_ptr<uint8_t[]> NewLargeBlock(size_t Size) {
  void* const block = os::VirtualAlloc(nullptr, Size, os::MEM_COMMIT | os::MEM_RESERVE, os::PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  // Ignored: the block is this process's own mapping, which is given back.
  return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(block),
                                    [](uint8_t* Block) { (void)os::VirtualFree(Block, 0, os::MEM_RELEASE); });
}

}  // namespace

std::unique_ptr<TxWrite> TxWrites::BareRecord() {
  std::unique_ptr<TxWrite> record;
  if (Bare.empty()) {
    record = std::make_unique<TxWrite>();
  } else {
    record = std::move(Bare.back());
    Bare.pop_back();
    record->Renew();
  }
  return record;
}

std::unique_ptr<TxWrite> TxWrites::Acquire(uint32_t Size) {
  std::unique_ptr<TxWrite> chunk;
  if (!Spare.empty() && Spare.back()->Capacity >= Size) {
    chunk = std::move(Spare.back());
    Spare.pop_back();
    SpareBytes -= chunk->Capacity;
    chunk->Renew();
  } else {
    chunk = BareRecord();
    chunk->Block = NewBlock(Size);
    chunk->Capacity = Size;
    chunk->Own = true;
  }
  return chunk;
}

void TxWrites::Append(const uint8_t* Data, size_t Len, uint32_t ChunkSize) {
  if (Len == 0) return;
  const uint32_t fill = std::max(ChunkSize, kSmallestBlock);
  // Every block is had before a byte moves, so that memory running short
  // leaves the waiting bytes as they were.
  TxWrite* tail = Waiting.empty() ? nullptr : Waiting.back().get();
  const uint32_t tailPart = tail ? tail->Length % fill : 0;
  const size_t intoTail = tailPart != 0 ? std::min<size_t>(Len, fill - tailPart) : 0;
  const size_t rest = Len - intoTail;
  const bool large = rest > kTransferSpareBytes;
  const size_t before = Waiting.size();
  std::shared_ptr<uint8_t[]> grown;
  uint32_t grownCapacity = 0;
  try {
    if (intoTail != 0 && tail->Start + tail->Length + intoTail > tail->Capacity) {
      // Doubling up to a whole chunk keeps a run of small Sends cheap.
      const uint32_t needed = tail->Length + static_cast<uint32_t>(intoTail);
      grownCapacity = std::max<uint32_t>(
          needed, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{tail->Capacity} * 2, fill)));
      grown = NewBlock(grownCapacity);
    }
    std::vector<std::unique_ptr<TxWrite>> fresh;
    if (large) {
      // Room up to a whole last chunk, for the Sends that follow, but no
      // more spare room than a transfer keeps anyway: a TxBuffer of
      // gigabytes must not make a Send of megabytes allocate gigabytes.
      const uint64_t wholeChunks = (uint64_t{rest} + fill - 1) / fill * fill;
      const auto size = static_cast<uint32_t>(std::min(wholeChunks, uint64_t{rest} + kTransferSpareBytes));
      std::unique_ptr<TxWrite> whole = BareRecord();
      whole->Block = NewLargeBlock(size);
      whole->Capacity = size;
      whole->Own = false;
      fresh.push_back(std::move(whole));
    } else {
      fresh.reserve((rest + fill - 1) / fill);
      for (size_t at = 0; at < rest; at += fill)
        fresh.push_back(Acquire(static_cast<uint32_t>(std::min<size_t>(fill, rest - at))));
    }
    for (auto& chunk : fresh) Waiting.push_back(std::move(chunk));
  } catch (const std::bad_alloc&) {
    while (Waiting.size() > before) Waiting.pop_back();
    throw EOutOfMemory("Out of memory");
  }
  size_t at = intoTail;
  for (size_t i = before; i < Waiting.size(); ++i) {
    TxWrite& chunk = *Waiting[i];
    chunk.Length = static_cast<uint32_t>(large ? rest : std::min<size_t>(fill, Len - at));
    std::memcpy(chunk.Block.get(), Data + at, chunk.Length);
    at += chunk.Length;
  }
  if (grown) {
    std::memcpy(grown.get(), tail->Data(), tail->Length);
    tail->Block = std::move(grown);
    tail->Capacity = grownCapacity;
    tail->Start = 0;
    tail->Own = true;
  }
  if (intoTail != 0) {
    std::memcpy(tail->Block.get() + tail->Start + tail->Length, Data, intoTail);
    tail->Length += static_cast<uint32_t>(intoTail);
  }
  WaitingBytes += Len;
}

void TxWrites::StartCopy(const uint8_t* Data, uint32_t Len) {
  std::unique_ptr<TxWrite> chunk = Acquire(Len);
  std::memcpy(chunk->Block.get(), Data, Len);
  chunk->Length = Len;
  InFlight.push_back(std::move(chunk));
}

bool TxWrites::StartNext(uint32_t ChunkSize) {
  if (WaitingBytes == 0 || ChunkSize == 0) return false;
  const auto size = static_cast<uint32_t>(std::min<uint64_t>(ChunkSize, WaitingBytes));
  TxWrite& head = *Waiting.front();
  std::unique_ptr<TxWrite> chunk;
  if (head.Length == size) {
    chunk = std::move(Waiting.front());
    Waiting.pop_front();
  } else if (head.Length > size) {
    // Written from where it lies: the block stays while either part needs it.
    chunk = BareRecord();
    chunk->Block = head.Block;
    chunk->Start = head.Start;
    chunk->Length = size;
    chunk->Capacity = head.Start + size;
    chunk->Own = false;
    head.Start += size;
    head.Length -= size;
  } else {
    chunk = Acquire(size);
    while (chunk->Length < size) {
      TxWrite& first = *Waiting.front();
      const uint32_t part = std::min(size - chunk->Length, first.Length);
      std::memcpy(chunk->Block.get() + chunk->Length, first.Data(), part);
      chunk->Length += part;
      first.Start += part;
      first.Length -= part;
      if (first.Length == 0) {
        Recycle(std::move(Waiting.front()));
        Waiting.pop_front();
      }
    }
  }
  WaitingBytes -= size;
  InFlight.push_back(std::move(chunk));
  return true;
}

void TxWrites::PutBack(std::unique_ptr<TxWrite> Write, size_t Done) {
  const auto done = static_cast<uint32_t>(std::min<size_t>(Done, Write->Length));
  Write->Start += done;
  Write->Length -= done;
  if (Write->Length == 0) {
    Recycle(std::move(Write));
    return;
  }
  const uint32_t length = Write->Length;
  Waiting.push_front(std::move(Write));
  WaitingBytes += length;
}

void TxWrites::Recycle(std::unique_ptr<TxWrite> Write) {
  const bool keepBlock = Write->Own && Write->Block.use_count() == 1 &&
                         (Spare.size() < kMinSpare || SpareBytes + Write->Capacity <= kTransferSpareBytes);
  if (keepBlock) {
    const uint32_t capacity = Write->Capacity;
    Spare.push_back(std::move(Write));
    SpareBytes += capacity;
    return;
  }
  if (Bare.size() >= kMaxBare) return;
  Write->Block.reset();
  Write->Capacity = 0;
  Write->Own = false;
  Bare.push_back(std::move(Write));
}

void TxWrites::Empty() {
  while (!Waiting.empty()) {
    Recycle(std::move(Waiting.front()));
    Waiting.pop_front();
  }
  WaitingBytes = 0;
}

void TxWrites::Clear() {
  Waiting.clear();
  WaitingBytes = 0;
  Spare.clear();
  SpareBytes = 0;
}

void TxWrites::TrimSpare() {
  std::erase_if(Spare, [&](const std::unique_ptr<TxWrite>& Chunk) {
    if (SpareBytes <= kIdleSpareBytes && Chunk->Capacity <= kIdleSpareBytes) return false;
    SpareBytes -= Chunk->Capacity;
    return true;
  });
}

}  // namespace kep
