// kepcom's command line: help, usage errors, and the errors of opening a port.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"
#include "os_handles.h"

namespace kep::test {
namespace {

// The tests expect 1 when the arguments were accepted and the run then failed, 2 when the
// arguments were refused. A child that could not be started ends with 127, so it passes for
// neither.
constexpr int kExitRuntimeError = 1;
constexpr int kExitUsageError = 2;

// A usage error: exit code 2, one line on stderr naming the problem, nothing on stdout.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // a part of the one line
};

// Holds no state: each UsageCase becomes a test of its own with one kepcom run.
class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitTwoWithOneLine) {
  const UsageCase& c = GetParam();
  const ChildResult result = RunKepcom(c.args);
  // A child ended by a signal, as after a timeout, has only exitCode -1, which would hide the
  // cause in the checks below.
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, kExitUsageError);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = result.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_TRUE(lines[0].starts_with("kepcom: ")) << lines[0];
  EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  // The row with the 5000-character --line-end puts this to the test: its value is expected as 40
  // characters, an ellipsis and the length.
  EXPECT_LT(lines[0].size(), 300u) << "an argument is quoted whole";
}

// Rows about one option supply what else the command needs, such as --port 3, or --bytes 1 for
// recv, so that the tested mistake is the one left to report. In the ctrl-t row only --exit-key is
// given, so the key it collides with is the default escape key.
INSTANTIATE_TEST_SUITE_P(
    Kepcom, UsageErrors,
    ::testing::Values(
        UsageCase{{"frobnicate"}, "unknown command 'frobnicate'"},
        UsageCase{{"send", "--port", "3"}, "missing FILE"},
        UsageCase{{"send", "f", "--port"}, "--port needs a value"},
        UsageCase{{"send", "f", "--port", "0"}, "--port: 0 is outside"},
        UsageCase{{"send", "f", "--port", "x3"}, "'x3' is not a whole number"},
        UsageCase{{"send", "f", "--baud=12x", "--port", "3"}, "--baud: '12x'"},
        UsageCase{{"send", "f", "--port", "3", "--data", "9"}, "--data: 9 is outside 5..8"},
        UsageCase{{"send", "f", "--port", "3", "--parity", "sometimes"}, "none, odd, even, mark, space"},
        UsageCase{{"send", "f", "--port", "3", "--stop", "3"}, "--stop: '3' is not one of 1, 1.5, 2"},
        UsageCase{{"send", "f", "--port", "3", "--flow", "magic"}, "--flow: 'magic'"},
        UsageCase{{"send", "f", "--port", "3", "--line-end", "13"}, "--line-end: '13'"},
        UsageCase{{"send", "f", "--port", "3", "--line-end", "#300"}, "--line-end: '#300'"},
        UsageCase{{"send", "f", "--port", "3", "--line-end", std::string(5000, '1')},
                  "--line-end: '" + std::string(40, '1') + "...' (5000 bytes)"},
        UsageCase{{"send", "f", "--port", "3", "--device", "/dev/null"}, "--port and --device"},
        UsageCase{{"send", "f"}, "no port given"},
        UsageCase{{"send", "f", "g", "--port", "3"}, "unexpected argument 'g'"},
        UsageCase{{"recv", "f", "--port", "3"}, "needs a stop condition"},
        UsageCase{{"recv", "f", "--port", "3", "--bytes", "-1"}, "--bytes: -1 is outside"},
        UsageCase{{"recv", "f", "--port", "3", "--bytes", "1", "--timeout", "soon"}, "--timeout: 'soon' is not a number"},
        UsageCase{{"send", "f", "--port", "3", "--timeout", "0"}, "--timeout: 0 is outside"},
        UsageCase{{"send", "f", "--port", "3", "--dtr", "low"}, "--dtr: 'low' is not one of off, on"},
        UsageCase{{"send", "f", "--port", "3", "--flow", "rtscts", "--rts", "off"}, "RTS is under RTS/CTS flow"},
        UsageCase{{"term", "--port", "3", "--escape", "t"}, "--escape: 't' is not a control key"},
        UsageCase{{"term", "--port", "3", "--exit-key", "ctrl-t"}, "name the same key Ctrl-T"},
        UsageCase{{"term", "--port", "3", "--log-sent"}, "--log-sent needs --log FILE"},
        UsageCase{{"term", "--port", "3", "--map-out", "crcr"}, "--map-out: 'crcr'"},
        UsageCase{{"term", "--port", "3", "--echo=yes"}, "--echo takes no value"},
        UsageCase{{"list", "--xml"}, "unknown option '--xml'"},
        UsageCase{{"demo", "-x"}, "unknown option '-x'"}));

TEST(KepcomHelp, EverySubcommandExplainsItselfAndExitsZero) {
  for (const std::string command : {"demo", "list", "term", "send", "recv"}) {
    const ChildResult result = RunKepcom({command, "--help"});
    ASSERT_TRUE(result.exited) << command;
    EXPECT_EQ(result.exitCode, 0) << command;
    EXPECT_TRUE(result.out.starts_with("Usage: kepcom " + command)) << result.out;
    EXPECT_NE(result.out.find("--help"), std::string::npos) << command;
    EXPECT_EQ(result.err, "") << command;
  }
  const ChildResult overview = RunKepcom({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  // The two spaces before the name and the one after it match its row in the command list; the
  // bare word could also turn up in running text.
  for (const std::string command : {"demo", "list", "term", "send", "recv"})
    EXPECT_NE(overview.out.find("  " + command + " "), std::string::npos) << command;
}

TEST(KepcomHelp, NoArgumentsIsAUsageError) {
  const ChildResult result = RunKepcom({});
  EXPECT_EQ(result.exitCode, kExitUsageError);
  EXPECT_NE(result.err.find("Usage: kepcom COMMAND"), std::string::npos);
}

// Each port-using subcommand, to be started on a port.
std::vector<std::vector<std::string>> PortCommands(const TempFile& file) {
  // No port yet: the caller appends it. recv gets --bytes 1 because without a stop condition it
  // ends as a usage error, with code 2 instead of 1.
  return {{"send", file.path()}, {"recv", file.path(), "--bytes", "1"}, {"term"}};
}

// One line, exit code 1, the component's own text naming the device.
void ExpectOpenFailure(const ChildResult& result, const std::string& text, const std::string& command) {
  // A failed ASSERT leaves only this function, so the calling test goes on with its next command;
  // the command in the messages tells which run failed.
  ASSERT_TRUE(result.exited) << command;
  EXPECT_EQ(result.exitCode, kExitRuntimeError) << command;
  const std::vector<std::string> lines = result.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << command << ": " << result.err;
  EXPECT_TRUE(lines[0].starts_with("kepcom: ")) << lines[0];
  EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
}

// The test itself holds the port open while kepcom tries it with each command. Backslashes are
// doubled in the C++ literals, so the expected text reads \\.\COM11.
TEST(KepcomOpen, PortInUseExitsOneWithTheComponentsText) {
  constexpr int32_t kPort = 11;
  PtyPair device;
  const KepcomChild::Env env = {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}};
  // env goes to the child processes alone; this puts the same mapping into the test's own
  // environment, for the OpenPort call below.
  ASSERT_EQ(setenv(env[0].first.c_str(), env[0].second.c_str(), 1), 0);
  Handle held(OpenPort(kPort));
  ASSERT_TRUE(held.Valid()) << "error " << os::GetLastError();
  TempFile file("in-use");
  file.Write("x");
  for (std::vector<std::string> args : PortCommands(file)) {
    const std::string command = args[0];
    args.insert(args.end(), {"--port", std::to_string(kPort)});
    ExpectOpenFailure(RunKepcom(args, env), "Cannot open port '\\\\.\\COM11'", command);
  }
  // The same device named by its path resolves to the same port number.
  ExpectOpenFailure(RunKepcom({"send", file.path(), "--device", device.SlavePath()}, env),
                    "Cannot open port '\\\\.\\COM11' (" + device.SlavePath() + "): in use", "send --device");
  // Only now may the port close, as the runs above need it in use. The variable goes too, since
  // later children of this process inherit its environment.
  held.Reset();
  unsetenv(env[0].first.c_str());
}

// A user who may not open the node is told which group to join.
TEST(KepcomOpen, PermissionDeniedNamesTheGroupOfTheNode) {
  // Without root the switch of user in Start fails, and the child would end with 127 before kepcom
  // runs.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run kepcom as another user";
  // A build inside a folder that only its owner may enter (a mktemp -d clone,
  // say) cannot run kepcom as another user.
  for (std::filesystem::path dir = std::filesystem::path(KEPCOM_BINARY).parent_path(); dir != dir.root_path();
       dir = dir.parent_path()) {
    struct stat info {};
    // Entering a folder takes its execute bit for others. For /src/build/kepcom the loop looks at
    // /src/build and /src, not at the root; a folder that stat cannot read counts as closed.
    if (stat(dir.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
      GTEST_SKIP() << dir << " is closed to other users, so kepcom cannot run as one";
  }
  // Start uses this number as the group as well and drops the other groups. The child is thus
  // neither the node's owner nor in group kDialout, and mode 0660 shuts it out.
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kDialout = 20;
  PtyPair device;
  ASSERT_EQ(chown(device.SlavePath().c_str(), 0, kDialout), 0);
  ASSERT_EQ(chmod(device.SlavePath().c_str(), 0660), 0);
  TempFile file("denied");
  file.Write("x");
  // The other user must be able to read the input whatever the umask: kepcom opens it before the
  // port and would otherwise fail on the wrong file.
  ASSERT_EQ(chmod(file.path().c_str(), 0644), 0);
  KepcomChild child =
      KepcomChild::Start({"send", file.path(), "--device", device.SlavePath()}, {}, "/dev/null", kNobody);
  // Looked up, since the name of a group number differs between systems; without an entry the
  // expected text has ? in its place.
  const std::string group = getgrgid(kDialout) ? getgrgid(kDialout)->gr_name : "?";
  ExpectOpenFailure(child.Wait(), "): permission denied (the device belongs to group " + group + ")", "send");
}

TEST(KepcomOpen, UnmappedPortSaysHowToMapIt) {
  TempFile file("unmapped");
  file.Write("x");
  // ExpectOpenFailure looks for a single text, so each part of the message gets a run of its own.
  ExpectOpenFailure(RunKepcom({"send", file.path(), "--port", "40"}), "Cannot open port '\\\\.\\COM40'", "send");
  ExpectOpenFailure(RunKepcom({"send", file.path(), "--port", "40"}), "KEP_COM40=PATH", "send");
}

TEST(KepcomOpen, MissingDeviceIsNamed) {
  TempFile file("missing-device");
  file.Write("x");
  ExpectOpenFailure(RunKepcom({"send", file.path(), "--device", "/dev/kepcom-no-such-tty"}),
                    "(/dev/kepcom-no-such-tty): no such device", "send");
}

TEST(KepcomOpen, UnreadableInputFileIsReportedBeforeThePortIsOpened) {
  // Port 40 is unmapped and would fail too. That the only line is about the file shows which was
  // tried first.
  const ChildResult result = RunKepcom({"send", "/nonexistent/input", "--port", "40"});
  EXPECT_EQ(result.exitCode, kExitRuntimeError);
  ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
  EXPECT_EQ(result.ErrLines()[0], "kepcom: /nonexistent/input: cannot open: No such file or directory");
}

// A round trip: from the command line to a file, from that file back into kepcom, and out to a
// second file that must equal the first.
TEST(KepcomSettings, SavedSettingsLoadBackAndBadFilesNameTheLine) {
  TempFile saved("saved.settings");
  TempFile again("again.settings");
  TempFile input("settings-input");
  input.Write("x");
  // The port is unmapped: the run fails at open, after the settings are saved.
  RunKepcom({"send", input.path(), "--port", "41", "--baud", "115200", "--parity", "even", "--flow", "rtscts",
             "--line-end", "#10", "--save-settings", saved.path()});
  const std::string text = saved.Read();
  for (const char* line : {"Baudrate = 115200", "Parity = ptEven", "FlowCtrl.TxCtsFlow = True",
                           "FlowCtrl.RxRtsControl = rtsHandshake", "LineEnd = #10", "Port = 41"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // No --port here: COM41 in the error shows that the port came from the loaded file.
  const ChildResult reloaded =
      RunKepcom({"send", input.path(), "--settings", saved.path(), "--save-settings", again.path()});
  EXPECT_NE(reloaded.err.find("COM41"), std::string::npos) << reloaded.err;
  EXPECT_EQ(again.Read(), text);

  TempFile bad("bad.settings");
  bad.Write("object KepComPort1: TKepComPort\n  Baudrate = fast\nend\n");
  const ChildResult refused = RunKepcom({"send", input.path(), "--settings", bad.path()});
  EXPECT_EQ(refused.exitCode, kExitRuntimeError);
  ASSERT_EQ(refused.ErrLines().size(), 1u) << refused.err;
  EXPECT_NE(refused.ErrLines()[0].find("line 2"), std::string::npos) << refused.err;
}

// What the file's reader takes but the command line would refuse is refused
// too, with its line; a binary file's bytes never reach the screen raw.
TEST(KepcomSettings, FilesAreCheckedLikeTheCommandLine) {
  TempFile input("checked-input");
  input.Write("x");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"object KepComPort1: TKepComPort\n  Port = 3\n  BaudRate = 0\nend\n", ": line 3: Baudrate = 0 is outside 1.."},
      {"object KepComPort1: TKepComPort\n  Baudrate = -7\nend\n", ": line 2: Baudrate = -7 is outside"},
      {"object KepComPort1: TKepComPort\n  ByteSize = 9\nend\n", ": line 2: ByteSize = 9 is outside 5..8"},
      {std::string("\x7f" "ELF\x02\x01\x01\0\x1b[31m\xff\xfe", 14), ""},
  };
  for (const Case& c : cases) {
    TempFile file("checked.settings");
    file.Write(c.text);
    const ChildResult result = RunKepcom({"send", input.path(), "--settings", file.path(), "--port", "3"});
    EXPECT_EQ(result.exitCode, kExitRuntimeError) << result.err;
    ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
    EXPECT_NE(result.ErrLines()[0].find(c.message), std::string::npos) << result.err;
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7e). The escape byte 0x1b is 27, below 32, so a colour sequence from the file is caught.
    for (const char shown : result.err)
      EXPECT_TRUE(shown == '\n' || (shown >= 0x20 && shown < 0x7f)) << "raw byte " << int(shown) << " in " << result.err;
  }
}

}  // namespace
}  // namespace kep::test
