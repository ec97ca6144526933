// Send after send through the real driver: each one ends with OnDataSent and
// every byte at the far end. A UART's output queue drains while the
// communication thread sleeps, which no pseudo-terminal shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "byte_pattern.h"
#include "line_port.h"
#include "peer_link.h"

namespace kep::uart {
namespace {

// Ten sends per flow setting, of KEP_UART_SEND_KIB KiB each (64 unless
// set): the line runs at about its nominal rate, so 1 MiB takes a minute.
constexpr int kSends = 10;

size_t SendBytes() {
  const char* kib = std::getenv("KEP_UART_SEND_KIB");
  return size_t{1024} * (kib ? std::strtoul(kib, nullptr, 10) : 64);
}

class RepeatedSends : public ::testing::TestWithParam<bool> {};

// A send that the kernel takes whole, on a line that has been idle.
TEST_P(RepeatedSends, ASmallSendOnAnIdleLineCompletes) {
  TellPeer("reset");
  TellPeer("sink 99");
  LinePort line(GetParam());
  line.port.SetOpen(true);
  const std::string data = PatternBytes(99, 0, 1024);
  line.port.Send(data.data(), 1024);
  const SinkState sink = line.WaitForSink(1024, 10s);
  EXPECT_EQ(sink.received, 1024u);
  EXPECT_EQ(line.dataSent, 1);
}

TEST_P(RepeatedSends, EveryOneCompletes) {
  TellPeer("reset");
  LinePort line(GetParam());
  line.port.SetOpen(true);
  const size_t bytes = SendBytes();
  for (int i = 0; i < kSends; ++i) {
    TellPeer("sink " + std::to_string(100 + i));
    const std::string data = PatternBytes(100 + i, 0, bytes);
    line.progress = 0;
    line.dataSent = 0;
    line.port.Send(data.data(), static_cast<int32_t>(data.size()));
    const SinkState sink = line.WaitForSink(bytes, 30s + bytes / 4096 * 1s);
    ASSERT_EQ(line.dataSent, 1) << "send " << i << " stalled: " << line.progress << " bytes reported sent, "
                                << sink.received << " arrived";
    ASSERT_EQ(sink.received, bytes) << "send " << i;
    ASSERT_EQ(sink.mismatch, -1) << "send " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Flow, RepeatedSends, ::testing::Bool(), FlowName);

}  // namespace
}  // namespace kep::uart
