// kepcom term under a pseudo-terminal: the test holds the child's controlling
// terminal (keyboard and screen) and the serial device, each at a master.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"

namespace kep::test {
namespace {

constexpr char kExitKey = 0x1d;  // Ctrl-]

// The user's terminal: a pair whose slave has the settings a shell leaves
// (those of 'stty sane'), which term must switch and give back.
void MakeCooked(int fd) {
  termios settings{};
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  settings.c_iflag |= BRKINT | ICRNL | IXON;
  settings.c_oflag |= OPOST | ONLCR;
  settings.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
}

// Reads what the screen shows until it contains text, or the patience ran out.
std::string ReadUntil(PtyPair& screen, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
  std::string shown;
  while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    shown += screen.ReadMaster(1, left);
  }
  return shown;
}

// Public: the table of exit paths below works on it.
class KepcomTerm : public ::testing::Test {
 public:
  static constexpr int32_t kPort = 41;

  // Starts term and waits until it says it is connected; by then its
  // keyboard is raw.
  void Start(std::vector<std::string> options = {}) {
    MakeCooked(terminal.SlaveFd());
    ASSERT_EQ(tcgetattr(terminal.SlaveFd(), &before), 0);
    std::vector<std::string> args = {"term", "--port", std::to_string(kPort)};
    args.insert(args.end(), options.begin(), options.end());
    child.emplace(KepcomChild::StartOnTerminal(
        args, {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}, terminal.SlaveFd()));
    screen = ReadUntil(terminal, "exit with Ctrl-]");
    ASSERT_NE(screen.find("exit with Ctrl-]"), std::string::npos) << screen;
    ASSERT_NE(screen.find("connected to \\\\.\\COM41 (" + device.SlavePath() + ")"), std::string::npos) << screen;
    termios during{};
    ASSERT_EQ(tcgetattr(terminal.SlaveFd(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "keyboard not raw";
  }

  // The terminal's settings are what they were before term started.
  void ExpectRestored() const {
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.SlaveFd(), &after), 0);
    EXPECT_TRUE(SameTerminalSettings(after, before)) << "terminal not restored";
  }

  void Type(std::string_view keys) { ASSERT_TRUE(terminal.WriteMaster(keys)); }

  PtyPair device;
  PtyPair terminal;
  termios before{};
  std::optional<KepcomChild> child;
  std::string screen;
};

TEST_F(KepcomTerm, TypingReceivingAndTheExitKey) {
  Start();
  Type("hello");
  EXPECT_EQ(device.ReadMaster(5), "hello");
  // Ctrl-C is a key like any other, for the device.
  Type("\x03");
  EXPECT_EQ(device.ReadMaster(1), "\x03");
  ASSERT_TRUE(device.WriteMaster("world\n"));
  // The terminal's own output processing shows the line feed as CR LF.
  EXPECT_NE(ReadUntil(terminal, "world\r\n").find("world\r\n"), std::string::npos);
  Type(std::string(1, kExitKey));
  const ChildResult result = child->Wait();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
  ExpectRestored();
}

TEST_F(KepcomTerm, EchoAndLineEndTranslation) {
  Start({"--echo", "--map-out", "crlf", "--map-in", "lf"});
  Type("AT\r");
  EXPECT_EQ(device.ReadMaster(4), "AT\r\n");
  EXPECT_NE(ReadUntil(terminal, "AT").find("AT"), std::string::npos) << "no local echo";
  ASSERT_TRUE(device.WriteMaster("OK\rREADY\r"));
  EXPECT_NE(ReadUntil(terminal, "OK\r\nREADY\r\n").find("OK\r\nREADY\r\n"), std::string::npos);
  Type(std::string(1, kExitKey));
  EXPECT_EQ(child->Wait().exitCode, 0);
  ExpectRestored();
}

// Every way out restores the terminal.
struct ExitPath {
  const char* name;
  std::function<void(KepcomTerm&)> leave;
  int exitCode;  // -1: ended by the signal
  int signal;
};

class TermExitPaths : public KepcomTerm, public ::testing::WithParamInterface<ExitPath> {};

TEST_P(TermExitPaths, RestoreTheTerminal) {
  const ExitPath& path = GetParam();
  Start();
  path.leave(*this);
  const ChildResult result = child->Wait();
  EXPECT_FALSE(result.timedOut);
  if (path.exitCode >= 0) {
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, path.exitCode);
  } else {
    EXPECT_EQ(result.signal, path.signal);
  }
  ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(
    Kepcom, TermExitPaths,
    ::testing::Values(
        ExitPath{"ExitKey", [](KepcomTerm& fixture) { fixture.Type(std::string(1, kExitKey)); }, 0, 0},
        ExitPath{"Sigterm", [](KepcomTerm& fixture) { fixture.child->Signal(SIGTERM); }, -1, SIGTERM},
        ExitPath{"Sighup", [](KepcomTerm& fixture) { fixture.child->Signal(SIGHUP); }, -1, SIGHUP},
        ExitPath{"Sigint", [](KepcomTerm& fixture) { fixture.child->Signal(SIGINT); }, -1, SIGINT},
        ExitPath{"DeviceGone",
                 [](KepcomTerm& fixture) {
                   fixture.device.HangUp();
                 },
                 1, 0}),
    [](const ::testing::TestParamInfo<ExitPath>& param) { return std::string(param.param.name); });

TEST_F(KepcomTerm, DeviceGoneIsReportedOnTheScreen) {
  Start();
  device.HangUp();
  const std::string shown = ReadUntil(terminal, "went away");
  EXPECT_NE(shown.find("kepcom: \\\\.\\COM41 (" + device.SlavePath() + "): the device went away"), std::string::npos)
      << shown;
  EXPECT_EQ(child->Wait().exitCode, 1);
  ExpectRestored();
}

// Input that cannot be read is an error of its own, not the end of the input.
TEST(KepcomTermInput, UnreadableInputIsReported) {
  PtyPair device;
  constexpr int32_t kPort = 42;
  KepcomChild child = KepcomChild::Start({"term", "--port", std::to_string(kPort)},
                                         {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}, "/");
  const ChildResult result = child.Wait();
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.err.find("kepcom: cannot read the input: Is a directory"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kep::test
