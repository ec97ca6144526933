// The control lines that the tty backend drives itself, seen at the driver:
// RTS raised around each write (rtsToggle) and DTR as input flow control
// (dtrHandshake).
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <string>

#include "byte_pattern.h"
#include "driver_line.h"
#include "line_port.h"
#include "peer_link.h"
#include "pump.h"

namespace kep::uart {
namespace {

bool RtsUp() { return (ReadDriverState().lines & TIOCM_RTS) != 0; }
bool DtrUp() { return (ReadDriverState().lines & TIOCM_DTR) != 0; }

TEST(ControlLines, EnabledAndDisabledLinesReachTheDriver) {
  for (const bool on : {false, true, false}) {
    LinePort line(false);
    line.port.FlowCtrl()->SetRxDtrControl(on ? dtrEnable : dtrDisable);
    line.port.FlowCtrl()->SetRxRtsControl(on ? rtsEnable : rtsDisable);
    line.port.SetOpen(true);
    EXPECT_EQ(DtrUp(), on);
    EXPECT_EQ(RtsUp(), on);
    // And live.
    line.port.FlowCtrl()->SetRxDtrControl(on ? dtrDisable : dtrEnable);
    line.port.FlowCtrl()->SetRxRtsControl(on ? rtsDisable : rtsEnable);
    EXPECT_EQ(DtrUp(), !on);
    EXPECT_EQ(RtsUp(), !on);
  }
}

TEST(ControlLines, RtsToggleRaisesRtsWhileAWriteIsOnTheLine) {
  TellPeer("reset");
  LinePort line(false);
  line.port.FlowCtrl()->SetRxRtsControl(rtsToggle);
  line.port.SetOpen(true);
  EXPECT_FALSE(RtsUp()) << "idle";

  // QEMU's UART sends as fast as the guest feeds it, and feeding it takes the
  // guest's CPU: nothing here could look while the bytes go out. A far end
  // that does not read keeps them waiting on the line; the data are more
  // than its socket holds.
  TellPeer("sink 41");
  TellPeer("hold");
  const std::string data = PatternBytes(41, 0, 1024 * 1024);
  line.port.Send(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_TRUE(test::PumpUntil([] { return RtsUp(); })) << "sending";
  TellPeer("release");
  EXPECT_EQ(line.WaitForSink(data.size(), 120s).received, data.size());
  EXPECT_EQ(line.dataSent, 1);
  EXPECT_TRUE(test::PumpUntil([] { return !RtsUp(); })) << "after the transmitter ran empty";
}

TEST(ControlLines, DtrHandshakeDropsDtrWhileTheInputQueueIsFull) {
  TellPeer("reset");
  LinePort line(false);
  // A handler that takes nothing leaves the bytes in the device's queue.
  bool taking = false;
  line.port.SetOnDataAvailable([&](TObject*) {
    if (!taking) return;
    std::string bytes(line.port.RxCount(), '\0');
    line.port.Receive(bytes.data(), static_cast<int32_t>(bytes.size()));
  });
  line.port.FlowCtrl()->SetRxDtrControl(dtrHandshake);
  line.port.SetOpen(true);
  EXPECT_TRUE(DtrUp()) << "with room in the input queue";

  TellPeer("source " + std::to_string(256 * 1024) + " 42");
  EXPECT_TRUE(test::PumpUntil([] { return !DtrUp(); }, 60s)) << "with the input queue full";

  // The handler is asked again only at the next arrival, and the far end
  // may have sent everything already: the owner takes what is announced.
  taking = true;
  const auto takeAnnounced = [&] {
    std::string bytes(line.port.RxCount(), '\0');
    line.port.Receive(bytes.data(), static_cast<int32_t>(bytes.size()));
  };
  EXPECT_TRUE(test::PumpUntil([&] {
    takeAnnounced();
    return DtrUp();
  }, 60s)) << "once the queue has drained";
}

}  // namespace
}  // namespace kep::uart
