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
// The window's answer to a synchronous notification it has handled.
inline constexpr os::LRESULT kHandedOver = 1;
// The message the communication thread posts to itself to make its queue.
inline constexpr os::UINT kQueueProbe = os::WM_USER + 0x100;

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

// Marks a call into application code that may destroy the component: the
// destructor marks every watch on the stack as gone, so that the code below
// it returns without touching the component. Nested watches form a list
// through FWatches, innermost first. Owner thread only.
class TKepComPort::LifeWatch {
 public:
  explicit LifeWatch(TKepComPort* Port) : port_(Port), outer_(Port->FWatches) {
    Port->FWatches = this;
  }
  ~LifeWatch() {
    if (!gone_) port_->FWatches = outer_;
  }
  LifeWatch(const LifeWatch&) = delete;
  LifeWatch& operator=(const LifeWatch&) = delete;
  bool Gone() const { return gone_; }

 private:
  friend class TKepComPort;
  TKepComPort* port_;
  LifeWatch* outer_;
  bool gone_ = false;
};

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
  // The bytes of the writes in flight that are not discarded: what a
  // requeue may put back in front of the transmit buffer.
  uint64_t Unsent = 0;
};

}  // namespace kep
