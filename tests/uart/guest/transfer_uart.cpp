// Data through the real driver byte for byte, each way, with and without
// RTS/CTS.
#include <gtest/gtest.h>

#include <string>

#include "byte_pattern.h"
#include "component_fixture.h"
#include "line_port.h"
#include "peer_link.h"
#include "pump.h"

namespace kep::uart {
namespace {

// At about the line's nominal rate (11 KiB/s): 12 s each.
constexpr size_t kBytes = 128 * 1024;

class Transfer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TellPeer("reset");
    line.port.SetOpen(true);
  }
  LinePort line{GetParam()};
};

TEST_P(Transfer, SendArrivesByteForByte) {
  TellPeer("sink 11");
  const std::string data = PatternBytes(11, 0, kBytes);
  line.port.Send(data.data(), static_cast<int32_t>(data.size()));
  const SinkState sink = line.WaitForSink(kBytes, 60s);
  EXPECT_EQ(sink.received, kBytes);
  EXPECT_EQ(sink.mismatch, -1);
  EXPECT_EQ(line.dataSent, 1);
  EXPECT_EQ(line.progress, static_cast<int64_t>(kBytes));
  EXPECT_TRUE(line.errors.empty());
}

TEST_P(Transfer, ReceiveArrivesByteForByte) {
  TellPeer("source " + std::to_string(kBytes) + " 12");
  EXPECT_TRUE(test::PumpUntil([&] { return line.received.size() >= kBytes; }, 60s))
      << line.received.size() << " bytes arrived";
  test::ExpectSameBytes(line.received, PatternBytes(12, 0, kBytes));
  EXPECT_TRUE(line.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Flow, Transfer, ::testing::Bool(), FlowName);

}  // namespace
}  // namespace kep::uart
