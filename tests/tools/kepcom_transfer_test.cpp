// kepcom send and recv against pseudo-terminal pairs: the test plays the
// device at the master side.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"

namespace kep::test {
namespace {

// 16 * 1048576 = 16777216 bytes. The summary lines expected below spell this number out, so they
// must change with it.
constexpr size_t kLargeFile = 16u << 20;

class Transfer : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 21;

  KepcomChild::Env Env() const { return {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}; }
  // Works on its own copy of the arguments. The port added is the one Env() maps, so a child needs
  // both.
  std::vector<std::string> On(std::vector<std::string> args) const {
    args.insert(args.end(), {"--port", std::to_string(kPort), "--baud", "115200"});
    return args;
  }
  // recv announces the port it listens on once it has opened it.
  KepcomChild StartRecv(std::vector<std::string> args) {
    KepcomChild child = KepcomChild::Start(On(std::move(args)), Env());
    // Not an ASSERT, which cannot be used in a function that returns a value. The child is
    // returned either way.
    EXPECT_TRUE(child.WaitForErr("recv: from")) << "recv did not start";
    return child;
  }

  PtyPair device;
};

TEST_F(Transfer, SendDeliversALargeFileByteForByte) {
  const std::string content = PatternBytes(kLargeFile, 1);
  TempFile input("send-large");
  input.Write(content);
  KepcomChild child = KepcomChild::Start(On({"send", input.path()}), Env());
  // Read before waiting for the child: a pseudo-terminal buffers far less than 16 MiB, so send
  // could not finish with nobody draining the master.
  const std::string arrived = device.ReadMaster(content.size(), kChildPatience);
  const ChildResult result = child.Wait();
  ASSERT_EQ(arrived.size(), content.size());
  // Compared inside EXPECT_TRUE so that a difference does not print both 16 MiB strings.
  EXPECT_TRUE(arrived == content) << "the bytes differ";
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Not a terminal: plain lines, the last one the summary with the exact count.
  EXPECT_TRUE(result.LastErrLine().starts_with("send: 16777216 bytes in ")) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST_F(Transfer, RecvStoresALargeStreamByteForByte) {
  const std::string content = PatternBytes(kLargeFile, 2);
  TempFile output("recv-large");
  KepcomChild child = StartRecv({"recv", output.path(), "--bytes", std::to_string(content.size())});
  // Written from a thread of its own, so that the test keeps reading the
  // child's output meanwhile.
  bool written = false;
  std::thread writer([&] { written = device.WriteMaster(content, kChildPatience); });
  const ChildResult result = child.Wait();
  // written is a plain bool: the join is what makes it right to read it here, and it must come
  // before the locals that the thread refers to go away.
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string stored = output.Read();
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "the bytes differ";
  EXPECT_TRUE(result.LastErrLine().starts_with("recv: 16777216 bytes in ")) << result.err;
}

// The stop conditions: each ends the run at the right byte.
struct StopCase {
  const char* name;
  std::vector<std::string> options;
  std::string arriving;
  std::string stored;
  size_t dropped;  // bytes that came after the stop, which the last line counts
};

class RecvStops : public Transfer, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RecvStops, AtTheRightByte) {
  const StopCase& c = GetParam();
  TempFile output(std::string("recv-stop-") + c.name);
  std::vector<std::string> args = {"recv", output.path()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  KepcomChild child = StartRecv(args);
  ASSERT_TRUE(device.WriteMaster(c.arriving));
  const ChildResult result = child.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(output.Read(), c.stored);
  const std::string note = std::to_string(c.dropped) + " bytes that arrived after the stop were not written";
  EXPECT_EQ(result.err.find(note) != std::string::npos, c.dropped != 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Kepcom, RecvStops,
    ::testing::Values(StopCase{"bytes", {"--bytes", "5"}, "abcdefgh", "abcde", 3},
                      StopCase{"lines", {"--lines", "2"}, "one\r\ntwo\r\nthree\r\n", "one\r\ntwo\r\n", 7},
                      StopCase{"lines-own-end", {"--lines", "2", "--line-end", "#10"}, "a\nb\nc\n", "a\nb\n", 2},
                      StopCase{"lines-capped-by-bytes", {"--lines", "5", "--bytes", "6"}, "one\r\ntwo\r\n",
                               "one\r\nt", 4},
                      StopCase{"quiet", {"--quiet-ms", "100"}, "all of it", "all of it", 0},
                      StopCase{"quiet-before-bytes", {"--bytes", "100", "--quiet-ms", "100"}, "short", "short", 0},
                      StopCase{"quiet-before-lines", {"--lines", "3", "--quiet-ms", "100"}, "one\r\ntwo\r\nthr",
                               "one\r\ntwo\r\nthr", 0},
                      StopCase{"bytes-before-quiet", {"--bytes", "3", "--quiet-ms", "60000"}, "abcd", "abc", 1}),
    [](const ::testing::TestParamInfo<StopCase>& param) {
      std::string name = param.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// --timeout is an overall deadline: exit code 1, one line, what came is kept.
TEST_F(Transfer, RecvTimesOutAndKeepsWhatCame) {
  TempFile output("recv-timeout");
  KepcomChild child = StartRecv({"recv", output.path(), "--bytes", "100", "--timeout", "0.5"});
  ASSERT_TRUE(device.WriteMaster("abc"));
  const ChildResult result = child.Wait();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.LastErrLine(), "kepcom: timed out after 0.5 s with 3 bytes received, before 100 bytes")
      << result.err;
  EXPECT_EQ(output.Read(), "abc");
}

TEST_F(Transfer, SendTimesOutWhenTheDeviceStopsTaking) {
  TempFile input("send-timeout");
  input.Write(PatternBytes(kLargeFile, 4));
  // Nobody reads the master: the line fills up and the send stalls.
  const ChildResult result = RunKepcom(On({"send", input.path(), "--timeout", "0.5"}), Env());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.LastErrLine().starts_with("kepcom: timed out after 0.5 s with ")) << result.err;
  EXPECT_TRUE(result.LastErrLine().ends_with(" of 16777216 bytes sent")) << result.err;
}

// An error after data on a terminal-less stdout still is one line of its own.
TEST_F(Transfer, RecvToStdout) {
  KepcomChild child = StartRecv({"recv", "-", "--lines", "1"});
  ASSERT_TRUE(device.WriteMaster("hello\r\n"));
  const ChildResult result = child.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Standard output carries the data alone, line end included; the announcement StartRecv waits
  // for goes to the error stream.
  EXPECT_EQ(result.out, "hello\r\n");
}

// The device going away is one clean error line and exit code 1.
void ExpectDeviceLoss(const ChildResult& result, const std::string& path) {
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 1);
  const std::string last = result.LastErrLine();
  // The text ends before the amount, which is left unchecked. COM21 is spelled out here and has to
  // follow kPort.
  EXPECT_TRUE(last.starts_with("kepcom: \\\\.\\COM21 (" + path + "): the device went away after ")) << result.err;
}

TEST_F(Transfer, RecvReportsADeviceThatGoesAway) {
  TempFile output("recv-gone");
  // Asks for 1000 bytes while only 10 come, so the count cannot end the run before the hang-up
  // does.
  KepcomChild child = StartRecv({"recv", output.path(), "--bytes", "1000"});
  ASSERT_TRUE(device.WriteMaster("0123456789"));
  // The bytes are in before the line goes: recv has stored them.
  device.HangUp();
  const ChildResult result = child.Wait();
  ExpectDeviceLoss(result, device.SlavePath());
}

TEST_F(Transfer, SendReportsADeviceThatGoesAway) {
  TempFile input("send-gone");
  input.Write(PatternBytes(kLargeFile, 3));
  KepcomChild child = KepcomChild::Start(On({"send", input.path()}), Env());
  // Takes 64 KiB of the 16 MiB and then stops, so the hang-up strikes in the middle of the
  // transfer.
  ASSERT_GE(device.ReadMaster(64 * 1024, kChildPatience).size(), 64u * 1024);
  device.HangUp();
  const ChildResult result = child.Wait();
  ExpectDeviceLoss(result, device.SlavePath());
}

TEST_F(Transfer, SendOfAnEmptyFileEndsAtOnce) {
  TempFile input("send-empty");
  input.Write("");
  // Nobody reads the master here, as there are no bytes to drain.
  const ChildResult result = RunKepcom(On({"send", input.path()}), Env());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.LastErrLine().starts_with("send: 0 bytes in ")) << result.err;
}

}  // namespace
}  // namespace kep::test
