// Enumeration in a machine with UARTs at ttyS0 and ttyS1 and device nodes
// without one at ttyS2 and ttyS3.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_system.h"
#include "kep/classes.h"
#include "uKepComport.h"

namespace kep::uart {
namespace {

std::vector<std::u16string> Listed(void (*Enumerate)(TStrings*)) {
  TStringList list;
  Enumerate(&list);
  std::vector<std::u16string> ports;
  for (int32_t i = 0; i < list.Count(); ++i) ports.push_back(list.Strings(i));
  return ports;
}

TEST(Enumeration, ListsTheUartsAndSkipsNodesWithoutOne) {
  for (auto* enumerate : {&KepEnumPorts, &KepEnumAccessiblePorts}) {
    EXPECT_EQ(Listed(enumerate), (std::vector<std::u16string>{u"1", u"2"}));
  }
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
