// Enumeration in a machine with UARTs at ttyS0 and ttyS1 and device nodes
// without one at ttyS2 and ttyS3.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "kep/classes.h"
#include "kepcom_child.h"
#include "uKepComport.h"
#include "kep/unique_fd.h"

namespace kep::uart {
namespace {

std::vector<std::u16string> Listed(void (*Enumerate)(TStrings*)) {
  TStringList list;
  Enumerate(&list);
  std::vector<std::u16string> ports;
  for (int32_t i = 0; i < list.Count(); ++i) ports.push_back(list.Strings(i));
  return ports;
}

// How often the ttyS nodes were opened while Call ran.
int OpensDuring(const std::function<void()>& Call) {
  const os::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (const char* node : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}) {
    EXPECT_GE(inotify_add_watch(watch.Get(), node, IN_OPEN), 0) << node;
  }
  Call();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  while ((got = read(watch.Get(), buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                      reinterpret_cast<const inotify_event*>(buffer + at)->len) {
      ++opens;
    }
  }
  return opens;
}

TEST(Enumeration, ListsTheUartsAndSkipsNodesWithoutOne) {
  for (auto* enumerate : {&KepEnumPorts, &KepEnumAccessiblePorts}) {
    EXPECT_EQ(Listed(enumerate), (std::vector<std::u16string>{u"1", u"2"}));
  }
  std::vector<int32_t> described;
  for (const TKepPortInfo& port : KepDescribePorts()) described.push_back(port.Port);
  EXPECT_EQ(described, (std::vector<int32_t>{1, 2}));
}

// Opening a port raises DTR and RTS, which resets many boards.
TEST(Enumeration, DescribingAndListingOpenNoPort) {
  EXPECT_EQ(OpensDuring([] { KepDescribePorts(); }), 0);
  EXPECT_EQ(OpensDuring([] { test::RunKepcom({"list"}, {{"KEP_COM_DEFAULTS", "1"}}); }), 0);
}

// What the driver's sysfs entries tell, read without opening any node: the
// driver sees no open, so no line of a port moves.
TEST(Enumeration, DescriptionsOpenNoNode) {
  test::OpenWatch watch({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"});
  const std::vector<TKepPortInfo> ports = KepDescribePorts();
  EXPECT_EQ(watch.Opens(), 0);
  ASSERT_EQ(ports.size(), 2u);
  for (const TKepPortInfo& port : ports) {
    EXPECT_EQ(port.Device, "/dev/ttyS" + std::to_string(port.Port - 1));
    EXPECT_EQ(port.State, psFree);
    // QEMU's UARTs are PNP devices (PNP0501) of the 8250 driver's PNP part.
    EXPECT_EQ(port.Driver, "serial");
    EXPECT_EQ(port.HardwareId, "PNP0501");
    EXPECT_EQ(port.FriendlyName, "ttyS" + std::to_string(port.Port - 1));
  }
  // The watch does see the enumeration that opens the ports with a UART.
  Listed(&KepEnumPorts);
  EXPECT_EQ(watch.Opens(), 2);
}

}  // namespace
}  // namespace kep::uart
