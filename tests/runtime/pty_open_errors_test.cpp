// What a failed open says: each reason a user can act on has its own Windows
// error code and its own words in the component's text, on pseudo-terminals,
// made-up nodes and sysfs trees, and the simulated device.
#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "component_fixture.h"
#include "fake_system.h"
#include "kep/sim.h"
#include "os_handles.h"
#include "pty_pair.h"
#include "uKepComport.h"

namespace kep {
namespace {

constexpr int32_t kPort = 61;

class OpenErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KEP_COM_DEFAULTS", "0", 1);
    char pattern[] = "/tmp/kep-open-errors-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    port_.SetPort(kPort);
  }
  void TearDown() override {
    unsetenv("KEP_COM61");
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  // Maps the port to Path for this test.
  void MapTo(const std::string& Path) { setenv("KEP_COM61", Path.c_str(), 1); }

  // The text of the open's failure; Error is what GetLastError said after it.
  std::string OpenFailure(os::DWORD& Error) {
    const std::string text = test::KepErrorOf([this] { port_.SetOpen(true); });
    Error = os::GetLastError();
    EXPECT_FALSE(port_.Open());
    return text;
  }

  std::string Expected(const std::string& Device, const std::string& Reason) const {
    return "Cannot open port '\\\\.\\COM61'" + (Device.empty() ? "" : " (" + Device + ")") + ": " + Reason;
  }

  std::filesystem::path scratch_;
  TKepComPort port_{nullptr};
};

TEST_F(OpenErrorsTest, NothingThereSaysWhat) {
  const std::string missing = (scratch_ / "missing").string();
  const std::string file = (scratch_ / "file").string();
  std::ofstream(file) << "x";
  const std::string odd = (scratch_ / "odd\nname").string();
  const struct {
    std::string path;  // empty: nothing mapped
    os::DWORD error;
    std::string device;
    std::string reason;
  } cases[] = {
      {"", os::ERROR_FILE_NOT_FOUND, "", "no device is mapped to this port number"},
      {missing, os::ERROR_FILE_NOT_FOUND, missing, "no such device"},
      {file, os::ERROR_INVALID_FUNCTION, file, "not a serial device"},
      {scratch_.string(), os::ERROR_INVALID_FUNCTION, scratch_.string(), "not a serial device"},
      // A newline of the path would break the message's line.
      {odd, os::ERROR_FILE_NOT_FOUND, (scratch_ / "odd?name").string(), "no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path.empty()) unsetenv("KEP_COM61");
    else MapTo(c.path);
    os::DWORD error = 0;
    EXPECT_EQ(OpenFailure(error), Expected(c.device, c.reason));
    EXPECT_EQ(error, c.error);
  }
}

// A setting the device cannot do fails the open with words that say so, not
// with "not a serial device".
TEST_F(OpenErrorsTest, ASettingThePtyCannotDoSaysSo) {
  test::PtyPair pty;
  MapTo(pty.SlavePath());
  port_.FlowCtrl()->SetTxDsrFlow(true);
  os::DWORD error = 0;
  EXPECT_EQ(OpenFailure(error), Expected(pty.SlavePath(), "the device cannot do a setting asked of it"));
  EXPECT_EQ(error, os::ERROR_NOT_SUPPORTED);
}

TEST_F(OpenErrorsTest, APortWithoutAUartIsNotOpenedAtAll) {
  test::FakeSystem system;
  test::PtyPair pty;
  system.AddTty(pty.SlavePath(), "ttyS3", "platform/serial8250", "serial8250");
  system.TtyAttribute("platform/serial8250", "ttyS3", "type", "0");
  MapTo(pty.SlavePath());
  test::OpenWatch watch({pty.SlavePath()});
  os::DWORD error = 0;
  EXPECT_EQ(OpenFailure(error), Expected(pty.SlavePath(), "no UART behind the device"));
  EXPECT_EQ(error, os::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(watch.Opens(), 0);

  // A port the driver found a UART at opens.
  system.TtyAttribute("platform/serial8250", "ttyS3", "type", "4");
  port_.SetOpen(true);
  EXPECT_TRUE(port_.Open());
}

TEST_F(OpenErrorsTest, APortInUseNamesItsHolder) {
  test::PtyPair ours, theirs;
  ours.MapToPort(62);
  const test::Handle ourHandle(test::OpenPort(62));
  ASSERT_TRUE(ourHandle.Valid());
  const test::ForeignHolder holder(theirs.SlavePath(), true);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {ours.SlavePath(), "in use by another handle of this process"},
      {theirs.SlavePath(), "in use by process " + std::to_string(holder.Pid()) + " (kep-holder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    MapTo(c.path);
    os::DWORD error = 0;
    EXPECT_EQ(OpenFailure(error), Expected(c.path, c.reason));
    EXPECT_EQ(error, os::ERROR_ACCESS_DENIED) << "what Windows gives for a port in use";
  }
}

TEST_F(OpenErrorsTest, ASimulatedPortInUse) {
  os::sim::Device device(kPort);
  const test::Handle other(test::OpenPort(kPort));
  ASSERT_TRUE(other.Valid());
  os::DWORD error = 0;
  EXPECT_EQ(OpenFailure(error), Expected("sim:61", "in use by another handle of this process"));
  EXPECT_EQ(error, os::ERROR_ACCESS_DENIED);
}

// Run in a child process of its own that gives up root, since root may open
// every node.
TEST_F(OpenErrorsTest, APortThisProcessMayNotOpenNamesTheGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::PtyPair pty;
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0660), 0);
  struct stat node {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &node), 0);
  const group* owner = getgrgid(node.st_gid);
  ASSERT_NE(owner, nullptr);
  MapTo(pty.SlavePath());
  const std::string expected = Expected(pty.SlavePath(), std::string("permission denied (the device belongs to group ") +
                                                             owner->gr_name + ")");
  EXPECT_EXIT(
      {
        if (!test::BecomeNobody()) std::_Exit(2);
        os::DWORD error = 0;
        const std::string text = OpenFailure(error);
        std::fprintf(stderr, "%s (error %u)\n", text.c_str(), static_cast<unsigned>(error));
        std::_Exit(text == expected && error == os::ERROR_PRIVILEGE_NOT_HELD ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "permission denied");
}

}  // namespace
}  // namespace kep
