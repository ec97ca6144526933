// kepcom.exe under Wine, driven from Linux: a host program (built by
// scripts/wine-test.sh with the host compiler) that runs the Windows tool
// through a launcher (KEPCOM_BINARY: wine-run.sh with the ptymodem shim
// preloaded) and plays the device on the master of a pseudo-terminal pair
// that the Wine prefix links as a COM port. Every byte is checked on the
// Linux side, so nothing of Wine's own serial layer is trusted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kep/os.h"
#include "kepcom_child.h"
#include "kepcom_expect.h"
#include "pty_pair.h"

// pty_pair.cpp maps ports for the library's own tests; this program has no
// library, and its ports are the prefix's COM links.
namespace kep::os {
void SetPortPath(int32_t, const std::string&) {}
}  // namespace kep::os

namespace kep::test {
namespace {

// A pseudo-terminal pair linked as $WINEPREFIX/dosdevices/com<n>, the first
// free number from 41 on (below are the ones Wine gives the machine's ttys
// and the other end-to-end test's), so that the tests can run in parallel.
// Wine resolves the link when the port is opened; the device namespace does
// not list it. The tool reaches it as port kPort, mapped with KEP_COM<n>
// (the children run with KEP_COM_DEFAULTS=0).
class WinePort {
 public:
  WinePort() {
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    const std::string folder =
        (prefix != nullptr ? std::string(prefix) : std::string(home != nullptr ? home : "") + "/.wine") + "/dosdevices/com";
    for (number_ = 41; number_ < 200; ++number_) {
      link_ = folder + std::to_string(number_);
      if (symlink(device_.SlavePath().c_str(), link_.c_str()) == 0) return;
    }
    throw std::runtime_error("no free COM link in " + folder);
  }
  ~WinePort() { ::unlink(link_.c_str()); }
  WinePort(const WinePort&) = delete;
  WinePort& operator=(const WinePort&) = delete;

  static constexpr const char* kPort = "7";

  PtyPair& Device() { return device_; }
  // Its Windows name, "\\.\COM41".
  std::string Name() const { return "\\\\.\\COM" + std::to_string(number_); }
  KepcomChild::Env Env() const { return {{std::string("KEP_COM") + kPort, Name()}}; }
  // "\\.\COM7 (\\.\COM41)", as kepcom describes the port.
  std::string Described() const { return std::string("\\\\.\\COM") + kPort + " (" + Name() + ")"; }

 private:
  PtyPair device_;
  int32_t number_ = 0;
  std::string link_;
};

TEST(KepcomOnWine, DemoShowsEveryPartAndExitsZero) { ExpectWholeDemo(RunKepcom({"demo"})); }

// With the default table every number names its own \\.\COMn: the demo's
// simulated ports take numbers that no device of the machine has.
TEST(KepcomOnWine, DemoFindsFreeNumbersBesideTheDefaultTable) {
  ExpectWholeDemo(RunKepcom({"demo"}, {{"KEP_COM_DEFAULTS", "1"}}));
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string lastLine;  // the start of stderr's last line
};

class KepcomOnWineExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(KepcomOnWineExits, OneLineOnStderrAndTheExitCode) {
  const ExitCase& c = GetParam();
  const ChildResult result = RunKepcom(c.args);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_TRUE(result.LastErrLine().starts_with(c.lastLine)) << result.err;
  ExpectPlainText(result.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KepcomOnWineExits,
    ::testing::Values(
        ExitCase{"DemoOverAPty", {"demo", "--pty"}, 1,
                 "kepcom: demo --pty needs a pseudo-terminal pair, which Windows does not have"},
        ExitCase{"NoPort", {"send", "file"}, 2, "kepcom: no port given: use --port N or --device PATH"},
        ExitCase{"UnknownCommand", {"frobnicate"}, 2, "kepcom: unknown command 'frobnicate'"},
        ExitCase{"AbsentPort", {"recv", "-", "--port", "199", "--bytes", "1"}, 1,
                 "kepcom: Cannot open port '\\\\.\\COM199'"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(KepcomOnWine, ListDescribesAMappedPortWithoutOpeningIt) {
  WinePort port;
  const KepcomChild::Env env = port.Env();
  const ChildResult json = RunKepcom({"list", "--json"}, env);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json ports = nlohmann::json::parse(json.out).at("ports");
  ASSERT_EQ(ports.size(), 1u) << json.out;
  EXPECT_EQ(ports[0].at("port"), 7);
  EXPECT_EQ(ports[0].at("name"), "\\\\.\\COM7");
  EXPECT_EQ(ports[0].at("device"), port.Name());
  EXPECT_EQ(ports[0].at("state"), "unknown") << "Windows tells it only to an open";
  EXPECT_TRUE(ports[0].at("vendor_id").is_null());

  const ChildResult table = RunKepcom({"list"}, env);
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("PORT  DEVICE")) << table.out;
  EXPECT_NE(table.out.find("\nCOM7  " + port.Name() + "  "), std::string::npos) << table.out;
  ExpectPlainText(table.out);
  // Nothing was opened: the line saw no bytes and no settings.
  EXPECT_EQ(port.Device().ReadMasterFor(std::chrono::milliseconds(100)), "");

  const ChildResult none = RunKepcom({"list"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_TRUE(none.out.starts_with("No ports found.")) << none.out;
}

// Every byte value, CR LF, LF and Ctrl-Z among them (which a Windows stream
// in text mode would change or end at).
constexpr size_t kTransferSize = 256u << 10;

TEST(KepcomOnWine, SendDeliversAFileByteForByte) {
  WinePort port;
  const std::string content = PatternBytes(kTransferSize, 7);
  TempFile input("wine-send");
  input.Write(content);
  // --device: the tool maps the COM name to a free number itself.
  KepcomChild child = KepcomChild::Start({"send", input.path(), "--device", port.Name(), "--baud", "115200"});
  const std::string arrived = port.Device().ReadMaster(content.size(), kChildPatience);
  const ChildResult result = child.Wait();
  ASSERT_EQ(arrived.size(), content.size());
  EXPECT_TRUE(arrived == content) << "the bytes differ";
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.LastErrLine().starts_with("send: 262144 bytes in ")) << result.err;
  ExpectPlainText(result.err);
}

// Into a file and onto stdout, which must not turn LF into CR LF.
class KepcomOnWineRecv : public ::testing::TestWithParam<bool> {};

TEST_P(KepcomOnWineRecv, StoresTheStreamByteForByte) {
  const bool toStdout = GetParam();
  WinePort port;
  const std::string content = PatternBytes(kTransferSize, 8) + "line\r\nend\n\x1a";
  TempFile output("wine-recv");
  KepcomChild child = KepcomChild::Start({"recv", toStdout ? "-" : output.path(), "--bytes",
                                          std::to_string(content.size()), "--port", WinePort::kPort, "--baud",
                                          "115200"},
                                         port.Env());
  ASSERT_TRUE(child.WaitForErr("recv: from")) << "recv did not start";
  bool written = false;
  std::thread writer([&] { written = port.Device().WriteMaster(content, kChildPatience); });
  const ChildResult result = child.Wait();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string stored = toStdout ? result.out : output.Read();
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "the bytes differ";
  EXPECT_TRUE(result.LastErrLine().starts_with("recv: " + std::to_string(content.size()) + " bytes in "))
      << result.err;
}

INSTANTIATE_TEST_SUITE_P(Into, KepcomOnWineRecv, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Stdout" : "File");
                         });

// A named pipe as term's stdin, written by the test, so that the session
// stays up while the device talks.
class InputPipe {
 public:
  InputPipe() : file_("wine-term-input") {
    if (mkfifo(file_.path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  const std::string& Path() const { return file_.path(); }
  // Once the child has it open for reading.
  void Open() { writer_ = os::UniqueFd(::open(file_.path().c_str(), O_WRONLY | O_CLOEXEC)); }
  bool Write(std::string_view bytes) const {
    return ::write(writer_.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void Close() { writer_.Reset(); }

 private:
  TempFile file_;
  os::UniqueFd writer_;
};

// Piped input: bytes are sent as they come (the command and exit keys, Ctrl-C
// too, are plain bytes), what arrives goes to stdout as it is, and the
// session ends once the input has ended and all of it has been sent.
TEST(KepcomOnWine, TermFedByAPipeRelaysBothWaysByteForByte) {
  WinePort port;
  InputPipe input;
  KepcomChild child = KepcomChild::Start({"term", "--port", WinePort::kPort, "--baud", "115200"}, port.Env(),
                                         input.Path().c_str());
  input.Open();
  ASSERT_TRUE(child.WaitForErr("kepcom term: connected to " + port.Described() + ", 115200 8N1")) << "term did not start";

  const std::string arriving = "from the device\r\n\x1a\x03 and on\n";
  ASSERT_TRUE(port.Device().WriteMaster(arriving));
  EXPECT_TRUE(child.WaitForOut(" and on\n")) << "what the device sent did not reach stdout";

  const std::string typed = "typed\r\nline two\n\x03\x14q\x1d" + PatternBytes(64u << 10, 9);
  ASSERT_TRUE(input.Write(typed));
  const std::string sent = port.Device().ReadMaster(typed.size(), kChildPatience);
  input.Close();
  const ChildResult result = child.Wait();
  EXPECT_TRUE(sent == typed) << "the device received " << sent.size() << " of " << typed.size()
                             << " bytes, or other bytes";
  EXPECT_TRUE(result.out == arriving) << result.out.size() << " bytes on stdout:\n" << result.out;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // No keyboard: no key help and no closing line, only the status lines of
  // the modem lines that the shim has on.
  EXPECT_EQ(result.err, "kepcom term: connected to " + port.Described() +
                            ", 115200 8N1, flow none\n[kepcom term: CTS on]\n[kepcom term: DSR on]\n");
}

// A failure ends the session while the input still has more to come (a pipe
// that stays open): the input's thread is stopped in the middle of a read.
TEST(KepcomOnWine, TermEndsOnAFailureWhileThePipeIsOpen) {
  WinePort port;
  InputPipe input;
  KepcomChild child = KepcomChild::Start({"term", "--port", WinePort::kPort}, port.Env(), input.Path().c_str());
  input.Open();
  ASSERT_TRUE(child.WaitForErr("kepcom term: connected to")) << "term did not start";
  ASSERT_TRUE(port.Device().WriteMaster("first\n"));
  ASSERT_TRUE(child.WaitForOut("first\n"));
  child.CloseOut();
  ASSERT_TRUE(port.Device().WriteMaster("second\n"));
  const ChildResult result = child.Wait();
  EXPECT_FALSE(result.timedOut) << "term did not end: " << result.err;
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_TRUE(result.LastErrLine().starts_with("kepcom: cannot write to the screen")) << result.err;
}

// Screen output less its control sequences (ESC [ ... and a final letter):
// Wine's console draws each character on its own, between cursor moves.
std::string Visible(std::string_view Screen) {
  std::string text;
  for (size_t i = 0; i < Screen.size(); ++i) {
    if (Screen[i] == '\x1b' && i + 1 < Screen.size() && Screen[i + 1] == '[') {
      for (i += 2; i < Screen.size() && !(Screen[i] >= '@' && Screen[i] <= '~'); ++i) {
      }
      continue;
    }
    text += Screen[i];
  }
  return text;
}

// What the far end of Terminal shows (Visible) until it contains Word, or the
// patience has run out.
std::string ScreenUntil(PtyPair& Terminal, std::string_view Word) {
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
  while (Visible(screen).find(Word) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    screen += Terminal.ReadMasterFor(std::chrono::milliseconds(100));
  return Visible(screen);
}

// On a terminal, Wine gives the tool a console of its own, which reads the
// terminal's bytes as key records: the console's input thread, the records
// turned back into bytes, the exit key, and the screen a console. Wine's
// console leaves the terminal's settings alone (PtyPair makes it raw), turns
// Ctrl-C into a control event whatever the input mode says (so it is not
// typed here), and draws spaces as cursor moves, so the screen is searched
// for single words.
TEST(KepcomOnWine, TermOnAConsoleSendsTheKeysAndEndsWithTheExitKey) {
  WinePort port;
  PtyPair terminal;
  KepcomChild child =
      KepcomChild::StartOnTerminal({"term", "--port", WinePort::kPort}, port.Env(), terminal.SlaveFd());
  // Printed once the keyboard is raw.
  const std::string started = ScreenUntil(terminal, "Ctrl-T");
  ASSERT_NE(started.find("Ctrl-T"), std::string::npos) << started;

  const std::string typed = "hello, device\r";
  ASSERT_TRUE(terminal.WriteMaster(typed));
  EXPECT_EQ(port.Device().ReadMaster(typed.size(), kChildPatience), typed);
  ASSERT_TRUE(port.Device().WriteMaster("greetings\r\n"));
  const std::string shown = ScreenUntil(terminal, "greetings");
  EXPECT_NE(shown.find("greetings"), std::string::npos) << shown;

  ASSERT_TRUE(terminal.WriteMaster("\x1d"));
  const ChildResult result = child.Wait();
  EXPECT_FALSE(result.timedOut) << "the exit key did not end term";
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(ScreenUntil(terminal, "closed").find("closed"), std::string::npos);
  // Nothing typed after the exit key is sent.
  EXPECT_EQ(port.Device().ReadMasterFor(std::chrono::milliseconds(100)), "");
}

}  // namespace
}  // namespace kep::test
