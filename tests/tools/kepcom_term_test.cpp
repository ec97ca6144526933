// kepcom term under a pseudo-terminal: the test holds the child's controlling
// terminal (keyboard and screen) and the serial device, each at a master.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"

namespace kep::test {
namespace {

constexpr char kExitKey = 0x1d;     // Ctrl-]
constexpr char kCommandKey = 0x14;  // Ctrl-T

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

// Reads what the screen shows until it (after what was shown already)
// contains text, or the patience ran out.
std::string ReadUntil(PtyPair& screen, std::string_view text, std::string shown = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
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
  // keyboard is raw. Path is the device as term is told it.
  void Start(std::vector<std::string> options = {}, const std::string& exitKey = "Ctrl-]",
             std::optional<std::string> path = std::nullopt) {
    MakeCooked(terminal.SlaveFd());
    ASSERT_EQ(tcgetattr(terminal.SlaveFd(), &before), 0);
    std::vector<std::string> args = {"term", "--port", std::to_string(kPort)};
    args.insert(args.end(), options.begin(), options.end());
    child.emplace(KepcomChild::StartOnTerminal(
        args, {{"KEP_COM" + std::to_string(kPort), path.value_or(device.SlavePath())}}, terminal.SlaveFd()));
    screen = ReadUntil(terminal, "exit with " + exitKey);
    ASSERT_NE(screen.find("exit with " + exitKey), std::string::npos) << screen;
    ASSERT_NE(screen.find("connected to \\\\.\\COM41 (" + path.value_or(device.SlavePath()) + ")"),
              std::string::npos)
        << screen;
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
  // The command key and then Keys.
  void Command(std::string_view keys) { Type(std::string(1, kCommandKey) + std::string(keys)); }
  // Reads the screen until it shows text; expects that it does. Returns what
  // was shown up to the end of text; what followed it is kept for the next call.
  std::string Expect(std::string_view text) {
    std::string shown = ReadUntil(terminal, text, std::exchange(unseen, {}));
    const size_t at = shown.find(text);
    EXPECT_NE(at, std::string::npos) << "'" << text << "' not in:\n" << shown;
    if (at == std::string::npos) return shown;
    unseen = shown.substr(at + text.size());
    shown.resize(at + text.size());
    return shown;
  }
  void ExitCleanly() {
    Type(std::string(1, kExitKey));
    const ChildResult result = child->Wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    ExpectRestored();
  }

  PtyPair device;
  PtyPair terminal;
  termios before{};
  std::optional<KepcomChild> child;
  std::string screen;
  std::string unseen;  // read from the screen after what Expect looked for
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

TEST_F(KepcomTerm, DeviceGoneIsReportedOnALineOfItsOwn) {
  Start();
  ASSERT_TRUE(device.WriteMaster("no line end"));
  Expect("no line end");
  device.HangUp();
  const std::string shown = ReadUntil(terminal, "went away");
  EXPECT_NE(shown.find("\r\nkepcom: \\\\.\\COM41 (" + device.SlavePath() + "): the device went away"),
            std::string::npos)
      << shown;
  EXPECT_EQ(child->Wait().exitCode, 1);
  ExpectRestored();
}

TEST_F(KepcomTerm, CommandKeyHelpAndItself) {
  Start();
  Command("?");
  Expect("commands: Ctrl-T and then");
  Expect("q  exit");
  // The command key twice sends it; a key that is no command says how to get help.
  Command(std::string(1, kCommandKey) + "x");
  EXPECT_EQ(device.ReadMaster(2), "\x14x");
  Command("z");
  Expect("[kepcom term: no command 'z' (Ctrl-T ? for help)]");
  Command("q");
  const ChildResult result = child->Wait();
  EXPECT_EQ(result.exitCode, 0);
  ExpectRestored();
}

TEST_F(KepcomTerm, StatusLinesNeverStartInsideReceivedData) {
  Start({"--rts", "off"});
  ASSERT_TRUE(device.WriteMaster("half a line"));
  Expect("half a line");
  Command("m");
  const std::string status = Expect("[kepcom term: DTR on, RTS off, CTS off, DSR off]\r\n");
  EXPECT_TRUE(status.starts_with("\r\n[kepcom term:")) << status;
  ExitCleanly();
}

TEST_F(KepcomTerm, ModemLineCommandsSayWhatTheyDid) {
  Start({"--dtr", "off"});
  Command("d");
  Expect("[kepcom term: DTR on]");
  Command("r");
  Expect("[kepcom term: RTS off]");
  Command("R");
  Expect("[kepcom term: RTS pulsed on for 100 ms, now off]");
  Command("m");
  Expect("[kepcom term: DTR on, RTS off, CTS off, DSR off]");
  // A pseudo-terminal has no break to send, and says so rather than pretend.
  Command("b");
  Expect("[kepcom term: cannot send a break (the device does not support it)]");
  ExitCleanly();
}

TEST_F(KepcomTerm, LineSettingsChangeWhileConnected) {
  Start({"--baud", "9600"});
  Command("c57600 7E2\r");
  Expect("[kepcom term: settings: \\\\.\\COM41 (" + device.SlavePath() + "), 57600 7E2, flow none]");
  termios line{};
  ASSERT_EQ(tcgetattr(device.SlaveFd(), &line), 0);
  EXPECT_EQ(cfgetospeed(&line), B57600);
  // A pseudo-terminal keeps the stop bits but always clears PARENB.
  EXPECT_NE(line.c_cflag & CSTOPB, 0u);
  // Edited text (a Backspace), bad text, and a cancelled prompt change nothing.
  Command("cfastx\x7f\r");
  Expect("[kepcom term: settings not changed: 'fast' is none of");
  Command("c115200\x1b");
  Expect("[kepcom term: settings not changed]");
  Command("i");
  Expect("57600 7E2, flow none; echo off, hex off, timestamps off, log off]");
  // What the port is still sent and received goes on.
  Type("go");
  EXPECT_EQ(device.ReadMaster(2), "go");
  ExitCleanly();
}

TEST_F(KepcomTerm, HexViewTimestampsAndEchoToggle) {
  Start({"--hex"});
  ASSERT_TRUE(device.WriteMaster("AB\r"));
  Expect("41 42 0d ");
  Command("h");
  Expect("[kepcom term: hex view off]");
  Command("t");
  Expect("[kepcom term: timestamps on]");
  ASSERT_TRUE(device.WriteMaster("one\ntwo\n"));
  const std::string shown = Expect("two\r\n");
  EXPECT_TRUE(std::regex_search(shown, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} one\r\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} two")))
      << shown;
  Command("s");
  Expect("[kepcom term: received 11 bytes, sent 0 bytes]");
  Command("F");
  Expect("[kepcom term: input and output queues flushed]");
  Command("e");
  Expect("[kepcom term: local echo on]");
  Type("ping");
  EXPECT_EQ(device.ReadMaster(4), "ping");
  Expect("ping");
  ExitCleanly();
}

TEST_F(KepcomTerm, LogFilesKeepWhatArrivedOrBothDirections) {
  TempFile received("term-received.log");
  Start({"--log", received.path()});
  ASSERT_TRUE(device.WriteMaster(std::string("raw\0bytes\xff", 10)));
  Expect("bytes");
  Command("l");
  Expect("[kepcom term: log " + received.path() + " closed (10 B)]");
  ExitCleanly();
  EXPECT_EQ(received.Read(), std::string("raw\0bytes\xff", 10));

  TempFile both("term-both.log");
  Start({"--log", both.path(), "--log-sent"});
  Type("hi\r");
  EXPECT_EQ(device.ReadMaster(3), "hi\r");
  ASSERT_TRUE(device.WriteMaster("yo\n"));
  Expect("yo");
  ExitCleanly();
  const std::string log = both.Read();
  EXPECT_TRUE(std::regex_search(log, std::regex("tx \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \"hi\\\\r\"\n")) &&
              std::regex_search(log, std::regex("rx \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \"yo\\\\n\"\n")))
      << log;
}

TEST_F(KepcomTerm, CommandAndExitKeysAreConfigurable) {
  Start({"--escape", "C-a", "--exit-key", "^x"}, "Ctrl-X");
  Command("");  // Ctrl-T is a plain key now
  EXPECT_EQ(device.ReadMaster(1), "\x14");
  Type("\x01?");
  Expect("commands: Ctrl-A and then");
  Type(std::string(1, kExitKey));
  EXPECT_EQ(device.ReadMaster(1), std::string(1, kExitKey));
  Type("\x18");
  EXPECT_EQ(child->Wait().exitCode, 0);
  ExpectRestored();
}

// The device goes away and comes back at the same path (a symbolic link to a
// new pseudo-terminal, as /dev/serial/by-id names a re-plugged adapter).
TEST_F(KepcomTerm, ReconnectWaitsForTheDeviceAndKeepsTheSettings) {
  TempFile link("term-by-id");
  ASSERT_EQ(symlink(device.SlavePath().c_str(), link.path().c_str()), 0);
  Start({"--reconnect", "--baud", "57600", "--parity", "odd"}, "Ctrl-]", link.path());
  device.HangUp();
  Expect("[kepcom term: Disconnected: \\\\.\\COM41 (" + link.path() + "): the device went away]");
  Expect("[kepcom term: Waiting for " + link.path() + " to come back (Ctrl-] exits)]");
  Type("lost");
  Expect("[kepcom term: not connected: what you type is not sent]");

  PtyPair replugged;
  const std::string next = link.path() + ".next";
  ASSERT_EQ(symlink(replugged.SlavePath().c_str(), next.c_str()), 0);
  ASSERT_EQ(std::rename(next.c_str(), link.path().c_str()), 0);
  Expect("[kepcom term: Connected to \\\\.\\COM41 (" + link.path() + "), 57600 8O1, flow none]");
  termios line{};
  ASSERT_EQ(tcgetattr(replugged.SlaveFd(), &line), 0);
  EXPECT_EQ(cfgetospeed(&line), B57600);
  EXPECT_NE(line.c_cflag & PARODD, 0u);  // a pseudo-terminal clears PARENB
  Type("again");
  EXPECT_EQ(replugged.ReadMaster(5), "again");
  ASSERT_TRUE(replugged.WriteMaster("back\n"));
  Expect("back\r\n");
  ExitCleanly();
}

TEST_F(KepcomTerm, ExitKeyEndsTheWaitForADevice) {
  Start({"--reconnect"});
  device.HangUp();
  Expect("to come back (Ctrl-] exits)]");
  ExitCleanly();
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
