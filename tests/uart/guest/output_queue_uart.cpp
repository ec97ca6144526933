// The output queue of a real driver while the far end stops reading: it
// fills and stays full, GetFreeOutBuf says so, and PurgeTx ends the write
// that waits for room.
#include <gtest/gtest.h>

#include <string>

#include "byte_pattern.h"
#include "line_port.h"
#include "peer_link.h"
#include "pump.h"

namespace kep::uart {
namespace {

// One chunk, several times what the host side's socket (about 200 KiB) and
// the UART's queue hold.
constexpr int32_t kChunk = 1024 * 1024;

class OutputQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    TellPeer("reset");
    TellPeer("hold");
    line.port.SetTxBuffer(kChunk);
    line.port.SetOpen(true);
  }

  // Sends a chunk to the held line until the queue stops draining (two
  // looks a second apart see the same); GetFreeOutBuf then.
  int32_t Fill() {
    const std::string data = PatternBytes(21, 0, kChunk);
    line.port.Send(data.data(), kChunk);
    int32_t free = line.port.GetFreeOutBuf();
    for (int look = 0; look < 30; ++look) {
      test::PumpFor(1s);
      const int32_t now = line.port.GetFreeOutBuf();
      if (now == free) break;
      free = now;
    }
    return free;
  }

  // Lets the far end read again and pumps until it has taken nothing for a
  // second; what its sink took.
  SinkState ReleaseUntilQuiet() {
    TellPeer("sink 21");
    TellPeer("release");
    SinkState before = AskSink();
    for (;;) {
      test::PumpFor(1s);
      const SinkState now = AskSink();
      if (now.received == before.received) return now;
      before = now;
    }
  }

  LinePort line{false};
};

TEST_F(OutputQueue, FillsWhileTheFarEndHoldsAndPurgeTxEndsTheWrite) {
  const int32_t free = Fill();
  EXPECT_GT(free, 0);
  EXPECT_LT(free, kChunk / 2) << "the held line took most of the chunk";
  EXPECT_EQ(line.dataSent, 0);

  line.port.PurgeTx();
  EXPECT_EQ(line.port.GetFreeOutBuf(), kChunk);
  const SinkState arrived = ReleaseUntilQuiet();
  EXPECT_LE(arrived.received, static_cast<uint64_t>(kChunk - free)) << "more arrived than had left";
  EXPECT_EQ(arrived.mismatch, -1);
  EXPECT_EQ(line.dataSent, 0) << "a purged transfer ends without OnDataSent";

  // The line goes on with the next send.
  TellPeer("sink 22");
  const std::string next = PatternBytes(22, 0, 4096);
  line.port.Send(next.data(), 4096);
  SinkState sink;
  EXPECT_TRUE(test::PumpUntil([&] { return (sink = AskSink()).received >= 4096; }, 30s));
  EXPECT_EQ(sink.received, 4096u);
  EXPECT_EQ(sink.mismatch, -1);
}

TEST_F(OutputQueue, ASendAfterPurgeTxCompletes) {
  Fill();
  line.port.PurgeTx();
  ReleaseUntilQuiet();
  TellPeer("sink 23");
  const std::string next = PatternBytes(23, 0, 4096);
  line.port.Send(next.data(), 4096);
  EXPECT_EQ(line.WaitForSink(4096, 10s).received, 4096u);
  EXPECT_EQ(line.dataSent, 1);
}

}  // namespace
}  // namespace kep::uart
