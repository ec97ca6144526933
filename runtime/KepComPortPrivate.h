// Internal declarations shared by the run-time unit's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

// WParam of the data-available notifications that the communication thread
// sends synchronously, telling the owner thread which delivery loop to run;
// posted notifications carry 0.
inline constexpr uint32_t kDeliverRaw = 1;
inline constexpr uint32_t kDeliverBuffered = 2;

// WParam of the WM_DATASENT that a write's end posts; EV_TXEMPTY's carries 0.
inline constexpr uint32_t kWriteEnded = 1;

// The clock of the receive timeout, in nanoseconds.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

os::HWND AllocatePortWindow(TKepComPort* Port);
bool DeallocatePortWindow(os::HWND Wnd);

// One device write in flight: its own overlapped record and its own copy of
// the bytes, both valid until the write has ended.
struct TKepComPort::TxWrite {
  os::OVERLAPPED Overlapped{};
  std::vector<uint8_t> Bytes;
  bool Discarded = false;  // purged: its bytes are not sent again
};

struct TKepComPort::TxWrites {
  std::vector<std::unique_ptr<TxWrite>> InFlight;  // oldest first
  std::vector<std::unique_ptr<TxWrite>> Spare;     // reused, so steady sending allocates nothing
};

}  // namespace kep
