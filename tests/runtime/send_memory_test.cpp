// What a transfer holds of memory: a large Send's bytes stay until they are
// out, and the memory is given back when the transfer ends. This binary
// counts the bytes that operator new hands out and delete takes back; the
// block of a large Send is the system's pages, seen in the process's
// resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "component_fixture.h"
#include "host.h"
#include "kep/sim.h"
#include "pump.h"
#include "uKepComport.h"

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

// Room in front of each block for its size, kept at the alignment new gives.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t Size) {
  void* block = std::malloc(Size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = Size;
  const int64_t live = gLiveBytes.fetch_add(static_cast<int64_t>(Size)) + static_cast<int64_t>(Size);
  int64_t peak = gPeakBytes.load();
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Release(void* Pointer) {
  if (!Pointer) return;
  void* block = static_cast<char*>(Pointer) - kHeader;
  gLiveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}

}  // namespace

void* operator new(size_t Size) { return Allocate(Size); }
void* operator new[](size_t Size) { return Allocate(Size); }
void operator delete(void* Pointer) noexcept { Release(Pointer); }
void operator delete[](void* Pointer) noexcept { Release(Pointer); }
void operator delete(void* Pointer, size_t) noexcept { Release(Pointer); }
void operator delete[](void* Pointer, size_t) noexcept { Release(Pointer); }

namespace kep {
namespace {

using namespace std::chrono_literals;

class SendMemoryTest : public test::SimPortTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SendMemoryTest, LargeTransferGivesItsMemoryBackWhenItEnds) {
  constexpr size_t kSize = size_t{16} << 20;
  // What the message queue and the spare blocks may keep.
  constexpr int64_t kKeptAtMost = int64_t{1} << 20;
  // Resident memory that comes and goes meanwhile (thread stacks, the heap).
  constexpr int64_t kResidentSlack = int64_t{2} << 20;
  const uint32_t txBuffer = GetParam();
  port->SetTxBuffer(txBuffer);
  int sent = 0;
  port->SetOnDataSent([&](TObject*) { ++sent; });
  size_t received = 0;
  size_t wrong = 0;
  device.SetOnOutput([&](const uint8_t* Data, size_t Len) {
    for (size_t i = 0; i < Len; ++i) wrong += Data[i] != static_cast<uint8_t>((received + i) % 251);
    received += Len;
  });
  OpenPort();
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i % 251);

  // The device logs every call, more of them the slower the threads run.
  device.ClearCalls();
  const int64_t heapBefore = gLiveBytes.load();
  ASSERT_EQ(port->Send(data.data(), static_cast<int32_t>(kSize)), kSize);
  [[maybe_unused]] const int64_t residentWhileSending = test::ResidentBytes();
  // The caller's memory is free once Send returns: what goes out is a copy.
  std::fill(data.begin(), data.end(), 'x');
  ASSERT_TRUE(test::PumpUntil([&] { return sent == 1; }, 60s)) << received << " of " << kSize << " bytes out";
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(wrong, 0u);
  device.ClearCalls();
  EXPECT_LT(gLiveBytes.load() - heapBefore, kKeptAtMost);
#ifndef __SANITIZE_ADDRESS__
  // The copy of all but the first chunk was resident, and has gone. (Under
  // ASan the heap blocks freed meanwhile stay resident in its quarantine.)
  EXPECT_GE(residentWhileSending - test::ResidentBytes(),
            static_cast<int64_t>(kSize - txBuffer) - kResidentSlack);
#endif
  port->SetOpen(false);
  device.SetOnOutput(nullptr);
}

INSTANTIATE_TEST_SUITE_P(TxBuffers, SendMemoryTest, ::testing::Values(8192u, 1u << 20),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return "TxBuffer" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace kep
