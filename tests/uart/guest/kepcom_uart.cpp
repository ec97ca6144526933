// kepcom end to end on the real driver: list, send and recv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_pattern.h"
#include "kepcom_child.h"
#include "line_port.h"
#include "peer_link.h"

namespace kep::uart {
namespace {

using test::ChildResult;
using test::KepcomChild;
using test::TempFile;

constexpr size_t kBytes = 64 * 1024;

// Adds the options after the subcommand and its own arguments, so the device and speed are the
// same for every transfer.
std::vector<std::string> OnTheLine(std::vector<std::string> Args) {
  Args.insert(Args.end(), {"--device", kLinePath, "--baud", std::to_string(kBaseRate)});
  return Args;
}

TEST(Kepcom, ListShowsTheUartsOnly) {
  const ChildResult result = test::RunKepcom({"list"}, {{"KEP_COM_DEFAULTS", "1"}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("/dev/ttyS0"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("/dev/ttyS1"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("/dev/ttyS2"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("/dev/ttyS3"), std::string::npos) << result.out;
}

// The parameter turns RTS/CTS on, so each transfer test runs once without flow control and once
// with it.
class KepcomTransfer : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> Args(std::vector<std::string> Command) const {
    auto args = OnTheLine(std::move(Command));
    if (GetParam()) args.insert(args.end(), {"--flow", "rtscts"});
    return args;
  }
};

TEST_P(KepcomTransfer, SendDeliversAFile) {
  TellPeer("reset");
  TellPeer("sink 31");
  TempFile input("send");
  input.Write(PatternBytes(31, 0, kBytes));
  const ChildResult result = test::RunKepcom(Args({"send", input.path()}));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The sink is asked just once, right after the child has exited: the test passes only if send
  // stays until the far end has read all 64 KiB.
  const SinkState sink = AskSink();
  EXPECT_EQ(sink.received, kBytes);
  EXPECT_EQ(sink.mismatch, -1);
}

TEST_P(KepcomTransfer, RecvStoresAStream) {
  TellPeer("reset");
  TempFile output("recv");
  KepcomChild child = KepcomChild::Start(Args({"recv", output.path(), "--bytes", std::to_string(kBytes)}));
  // The peer may start only once recv has said that it is running; bytes sent before the port is
  // open could be lost, and recv would then wait for a count it never reaches.
  ASSERT_TRUE(child.WaitForErr("recv: from")) << "recv did not start";
  TellPeer("source " + std::to_string(kBytes) + " 32");
  const ChildResult result = child.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string stored = output.Read();
  // Comparing inside EXPECT_TRUE keeps 64 KiB of binary data out of the failure message, which
  // gives just the stored size.
  EXPECT_TRUE(stored == PatternBytes(32, 0, kBytes)) << stored.size() << " bytes stored, or they differ";
}

INSTANTIATE_TEST_SUITE_P(Flow, KepcomTransfer, ::testing::Bool(), FlowName);

// 230400 is twice the UART's base rate, so the command must fail at the open, with exit code 1 and
// the reason on its last error line.
TEST(Kepcom, ARefusedSpeedFailsTheOpen) {
  TempFile input("refused");
  input.Write("never sent");
  const ChildResult result = test::RunKepcom({"send", input.path(), "--device", kLinePath, "--baud", "230400"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.LastErrLine().find("Cannot open port"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kep::uart
