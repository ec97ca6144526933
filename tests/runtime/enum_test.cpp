// Port enumeration on simulated devices and pseudo-terminals: present versus
// accessible ports, the platform's range, how the caller's list is used, and
// the port descriptions, read from made-up sysfs and /dev trees, that never
// open a port.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/types.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_system.h"
#include "kep/sim.h"
#include "os_handles.h"
#include "pty_pair.h"
#include "uKepComport.h"

namespace kep {
namespace {

using test::Handle;

// The entries of a list, joined with commas.
std::string Entries(const TStrings& list) {
  // Order and duplicates are kept, so comparing the joined text also checks the order in which
  // ports were added.
  std::string joined;
  for (int32_t i = 0; i < list.Count(); ++i) joined += (i ? "," : "") + ToUtf8(list.Strings(i));
  return joined;
}

// Runs the enumeration that opens ports on a fresh list, so the text holds its entries alone.
std::string Present() {
  TStringList list;
  KepEnumPorts(&list);
  return Entries(list);
}

std::string Accessible() {
  TStringList list;
  KepEnumAccessiblePorts(&list);
  return Entries(list);
}

class EnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the machine's own serial ports, whatever the environment says.
    setenv("KEP_COM_DEFAULTS", "0", 1);
  }
  // Win32Platform is global, and one test below lowers it. Resetting it here works even when an
  // assertion ends that test early.
  void TearDown() override { Win32Platform = 2; }

  // A component holding port n open.
  std::unique_ptr<TKepComPort> Hold(int32_t n) {
    // The component has no owner, so the returned pointer alone keeps it alive, and the caller
    // must hold on to it for as long as the port is to stay taken.
    auto port = std::make_unique<TKepComPort>(nullptr);
    port->SetPort(n);
    port->SetOpen(true);
    return port;
  }
};

TEST_F(EnumTest, PortsHeldElsewhereArePresentButNotAccessible) {
  // Port 3 is free, port 5 is taken by a component and port 7 by a bare handle. Both kinds of
  // holder must lead to the same answer.
  os::sim::Device free3(3), held5(5), held7(7);
  const auto component = Hold(5);
  const Handle other(test::OpenPort(7, 0));
  ASSERT_TRUE(other.Valid());
  // Leaves only the calls made by the two enumerations in the record.
  free3.ClearCalls();

  EXPECT_EQ(Present(), "3,5,7");
  EXPECT_EQ(Accessible(), "3");

  // Each call opened the free port plainly and exclusively, and closed it again.
  EXPECT_FALSE(free3.IsOpen());
  const auto calls = free3.Calls();
  // Two enumerations, each with one CreateFileW and one CloseHandle on the free port.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].op, "CreateFileW");
    EXPECT_EQ(calls[i].arg1, os::GENERIC_READ | os::GENERIC_WRITE);
    EXPECT_EQ(calls[i].arg2, 0u) << "not overlapped";
    EXPECT_EQ(calls[i + 1].op, "CloseHandle");
  }
  // Trying a port that is already held must not disturb its holder.
  EXPECT_TRUE(component->Open());
}

TEST_F(EnumTest, PseudoTerminalsHeldElsewhereArePresentButNotAccessible) {
  // The same three cases as with simulated devices, this time on terminals of the operating
  // system.
  test::PtyPair free, heldByComponent, heldByHandle;
  free.MapToPort(11);
  heldByComponent.MapToPort(12);
  heldByHandle.MapToPort(13);
  const auto component = Hold(12);
  const Handle other(test::OpenPort(13, 0));
  ASSERT_TRUE(other.Valid());

  EXPECT_EQ(Present(), "11,12,13");
  EXPECT_EQ(Accessible(), "11");
  EXPECT_TRUE(Handle(test::OpenPort(11)).Valid()) << "the enumeration left port 11 open";
}

TEST_F(EnumTest, TriesUpTo256OnNtAndUpTo9Elsewhere) {
  // The devices sit on both sides of each limit: 256 and 257 for NT, 9 and 10 for the other
  // platforms. Without 10 and 257 a range that is too wide would go unnoticed.
  os::sim::Device d1(1), d9(9), d10(10), d256(256), d257(257);
  EXPECT_EQ(Present(), "1,9,10,256");
  EXPECT_EQ(Accessible(), "1,9,10,256");
  for (int32_t platform : {0, 1}) {
    SCOPED_TRACE(platform);
    Win32Platform = platform;
    EXPECT_EQ(Present(), "1,9");
    EXPECT_EQ(Accessible(), "1,9");
  }
}

TEST_F(EnumTest, AppendsToTheCallersListAndAcceptsDuplicates) {
  os::sim::Device d2(2), d4(4);
  TStringList list;
  // Neither entry may be cleared or merged: "zzz" is no port number, and "4" is found again by
  // each enumeration. Each of the three calls therefore appends "2,4" to what is there.
  list.Add(u"zzz");
  list.Add(u"4");
  KepEnumPorts(&list);
  EXPECT_EQ(Entries(list), "zzz,4,2,4");
  KepEnumAccessiblePorts(&list);
  EXPECT_EQ(Entries(list), "zzz,4,2,4,2,4");

  TKepComPort component(nullptr);
  component.GetAvailablePorts(&list);
  EXPECT_EQ(Entries(list), "zzz,4,2,4,2,4,2,4");
}

// A list whose Add raises for one entry.
class RefusingList : public TStringList {
 public:
  // Takes the place of a caller's list that fails halfway. It raises before it stores the entry,
  // so the refused text never appears in the list.
  explicit RefusingList(std::u16string refused) : refused_(std::move(refused)) {}
  int32_t Add(const std::u16string& S) override {
    if (S == refused_) throw EListError("refused");
    return TStringList::Add(S);
  }

 private:
  std::u16string refused_;
};

TEST_F(EnumTest, AnAddThatRaisesClosesThePortOpenedForIt) {
  os::sim::Device d3(3), d5(5), d8(8);
  // Port 3 is added, port 5 is opened and its Add raises, and port 8 is not reached. Both
  // enumerations have to close port 5 while the exception passes through them.
  for (bool accessibleOnly : {false, true}) {
    SCOPED_TRACE(accessibleOnly);
    RefusingList list(u"5");
    EXPECT_THROW(accessibleOnly ? KepEnumAccessiblePorts(&list) : KepEnumPorts(&list), EListError);
    EXPECT_EQ(Entries(list), "3") << "entries added before the failure stay";
    EXPECT_FALSE(d5.IsOpen());
    // Opening is exclusive, so a handle left behind by the enumeration would make this attempt
    // fail.
    EXPECT_TRUE(Handle(test::OpenPort(5)).Valid()) << "port 5 was left open";
  }

  // The framework's own list raising for a duplicate in a sorted list.
  TStringList sorted;
  // With dupError a sorted list raises when "5" is added a second time. Port 3 was added before
  // that and sorts ahead of the existing entry, hence "3,5".
  sorted.SetSorted(true);
  sorted.SetDuplicates(dupError);
  sorted.Add(u"5");
  EXPECT_THROW(KepEnumPorts(&sorted), EStringListError);
  EXPECT_EQ(Entries(sorted), "3,5");
  EXPECT_TRUE(Handle(test::OpenPort(5)).Valid());
}

// ---- descriptions ---------------------------------------------------------------

const TKepPortInfo* Find(const std::vector<TKepPortInfo>& ports, int32_t n) {
  // The result points into the caller's vector, so it is valid only while that vector lives
  // unchanged; null means that the port was not described.
  const auto found = std::find_if(ports.begin(), ports.end(), [n](const auto& p) { return p.Port == n; });
  return found == ports.end() ? nullptr : &*found;
}

std::vector<int32_t> Numbers(const std::vector<TKepPortInfo>& ports) {
  std::vector<int32_t> numbers;
  for (const auto& p : ports) numbers.push_back(p.Port);
  return numbers;
}

// Gives the group's name, or its number as text when the system has no name for it, and "" when
// the path cannot be examined. Descriptions are compared with this because the group of a terminal
// differs between machines.
std::string GroupOf(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return "";
  const group* entry = getgrgid(node.st_gid);
  return entry ? entry->gr_name : std::to_string(node.st_gid);
}

TEST_F(EnumTest, DescribesPresentPortsFromSysfs) {
  test::FakeSystem system;
  test::PtyPair usb, onboard, noUart, plain, acm;
  // Ports 21 to 25 each get a different surrounding in the made-up trees; 23 gets no tty entry at
  // all.
  usb.MapToPort(21);
  onboard.MapToPort(22);
  plain.MapToPort(23);
  noUart.MapToPort(24);
  acm.MapToPort(25);
  const std::string usbDevice = "pci0000:00/usb1/1-2";
  const std::string usbInterface = usbDevice + "/1-2:1.0";
  system.AddTty(usb.SlavePath(), "ttyUSB0", usbInterface + "/ttyUSB0", "ftdi_sio");
  for (const auto& [name, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                                    {"product", "FT232R USB UART"}, {"serial", "A700e1Xb"}})
    system.DeviceAttribute(usbDevice, name, value);
  // The ids and names above sit on the USB device, while this attribute sits on the interface
  // below it, so the description has to combine several levels of the tree.
  system.DeviceAttribute(usbInterface, "modalias", "usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00");
  const std::string byId = system.AddSerialLink("by-id", "usb-FTDI_FT232R_USB_UART_A700e1Xb-if00-port0",
                                                usb.SlavePath());
  const std::string byPath = system.AddSerialLink("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", usb.SlavePath());
  // Belongs to the terminal without a tty entry, to show that links are matched by the node they
  // lead to.
  system.AddSerialLink("by-id", "usb-Other_Device-if00", plain.SlavePath());
  // Two ports of the 8250 driver: one with a UART (type 4, a 16550A), found
  // by firmware (a PNP0501 device) and, as since Linux 6.5, below its port
  // and controller on the serial-base bus; one without a UART.
  const std::string port = "pnp0/00:01/00:01:0/00:01:0.0";
  system.AddTty(onboard.SlavePath(), "ttyS1", port, "port");
  system.TtyAttribute(port, "ttyS1", "type", "4");
  system.Bind(port, "serial-base", "port");
  system.Bind("pnp0/00:01/00:01:0", "serial-base", "ctrl");
  system.Bind("pnp0/00:01", "pnp", "serial");
  system.DeviceAttribute("pnp0/00:01", "id", "PNP0501");
  // One unreadable id is enough to drop the pair, although idProduct is well formed.
  system.DeviceAttribute("pnp0/00:01", "idVendor", "not-hex");
  system.DeviceAttribute("pnp0/00:01", "idProduct", "0001");
  system.AddTty(noUart.SlavePath(), "ttyS2", "platform/serial8250", "serial8250");
  system.TtyAttribute("platform/serial8250", "ttyS2", "type", "0");
  // A tree that has the tty only under its name.
  system.AddTty(acm.SlavePath(), "ttyACM0", "pci0000:00/usb1/1-3/1-3:1.0", "cdc_acm", test::FakeSystem::ByName);
  system.DeviceAttribute("pci0000:00/usb1/1-3", "idVendor", "2341");
  system.DeviceAttribute("pci0000:00/usb1/1-3", "idProduct", "0043");

  os::sim::Device sim3(3), sim5(5);
  // Port 5 is held by a handle, so it is described as busy while port 3 is free.
  const Handle other(test::OpenPort(5, 0));
  const auto ports = KepDescribePorts();
  // Simulated ports and terminals come in one list in ascending order.
  EXPECT_EQ(Numbers(ports), (std::vector<int32_t>{3, 5, 21, 22, 23, 25})) << "port 24 has no UART";

  const TKepPortInfo* ftdi = Find(ports, 21);
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->Device, usb.SlavePath());
  EXPECT_EQ(ftdi->State, psFree);
  EXPECT_TRUE(ftdi->HasUsbIds);
  // The text "0403" is read as hexadecimal.
  EXPECT_EQ(ftdi->VendorId, 0x0403);
  EXPECT_EQ(ftdi->ProductId, 0x6001);
  EXPECT_EQ(ftdi->Manufacturer, "FTDI");
  EXPECT_EQ(ftdi->Product, "FT232R USB UART");
  // The friendly name is the product text where there is one. Port 22 has none and falls back to
  // its tty name, and port 23, with no tty entry, gets an empty one.
  EXPECT_EQ(ftdi->FriendlyName, "FT232R USB UART");
  EXPECT_EQ(ftdi->SerialNumber, "A700e1Xb");
  EXPECT_EQ(ftdi->Driver, "ftdi_sio");
  EXPECT_EQ(ftdi->HardwareId, "usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00");
  EXPECT_EQ(ftdi->Aliases, (std::vector<std::string>{byId, byPath}));
  EXPECT_EQ(ftdi->Group, GroupOf(usb.SlavePath()));

  const TKepPortInfo* uart = Find(ports, 22);
  ASSERT_NE(uart, nullptr);
  // The two nearest levels are bound to the serial-base drivers "port" and "ctrl". They are passed
  // over for the driver of the device above them.
  EXPECT_EQ(uart->Driver, "serial");
  EXPECT_EQ(uart->FriendlyName, "ttyS1");
  EXPECT_EQ(uart->HardwareId, "PNP0501");
  EXPECT_FALSE(uart->HasUsbIds) << "ids that are not four hex digits are no ids";
  EXPECT_TRUE(uart->Aliases.empty());

  const TKepPortInfo* pty = Find(ports, 23);
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->Device, plain.SlavePath());
  EXPECT_EQ(pty->Driver, "");
  EXPECT_EQ(pty->FriendlyName, "");
  EXPECT_FALSE(pty->HasUsbIds);
  EXPECT_EQ(pty->Aliases.size(), 1u);

  const TKepPortInfo* arduino = Find(ports, 25);
  ASSERT_NE(arduino, nullptr);
  EXPECT_EQ(arduino->Driver, "cdc_acm");
  EXPECT_EQ(arduino->VendorId, 0x2341);

  const TKepPortInfo* simulated = Find(ports, 3);
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->Device, "sim:3");
  EXPECT_EQ(simulated->Driver, "kep-sim");
  EXPECT_EQ(simulated->State, psFree);
  EXPECT_EQ(Find(ports, 5)->State, psBusy);
  // Reading the state as free must not have left the port open.
  EXPECT_FALSE(sim3.IsOpen());

  // The enumeration that opens leaves the port without a UART out too.
  EXPECT_EQ(Present(), "3,5,21,22,23,25");
}

TEST_F(EnumTest, BusyPortsNameTheirHolder) {
  // Three ways to hold a port: a component in this process, another process with a lock, and
  // another process that merely has the node open.
  test::PtyPair component, locked, openOnly;
  component.MapToPort(31);
  locked.MapToPort(32);
  openOnly.MapToPort(33);
  const auto held = Hold(31);
  const test::ForeignHolder locker(locked.SlavePath(), true);
  const test::ForeignHolder opener(openOnly.SlavePath(), false);

  const auto ports = KepDescribePorts();
  ASSERT_EQ(Numbers(ports), (std::vector<int32_t>{31, 32, 33}));
  EXPECT_EQ(ports[0].State, psBusy);
  EXPECT_EQ(ports[0].HolderProcessId, static_cast<os::DWORD>(getpid()));
  // The name of this test's own process, so renaming the test program means changing it here.
  EXPECT_EQ(ports[0].HolderName, "enum_test");
  EXPECT_EQ(ports[1].State, psBusy) << "its flock, as /proc/locks shows it";
  EXPECT_EQ(ports[1].HolderProcessId, static_cast<os::DWORD>(locker.Pid()));
  EXPECT_EQ(ports[1].HolderName, "kep-holder");
  // Without a lock another program's open does not keep the port from opening.
  EXPECT_EQ(ports[2].State, psFree);
  EXPECT_EQ(ports[2].HolderProcessId, 0u);
  // Port 31 is held by the component and port 32 is locked, which leaves the one that is merely
  // open elsewhere.
  EXPECT_EQ(Accessible(), "33");
}

TEST_F(EnumTest, DescribingOpensNoDevice) {
  test::FakeSystem system;
  test::PtyPair free, held, locked, noUart;
  free.MapToPort(41);
  held.MapToPort(42);
  locked.MapToPort(43);
  noUart.MapToPort(44);
  system.AddTty(free.SlavePath(), "ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  system.AddSerialLink("by-id", "usb-FTDI-if00-port0", free.SlavePath());
  system.AddTty(noUart.SlavePath(), "ttyS3", "platform/serial8250", "serial8250");
  system.TtyAttribute("platform/serial8250", "ttyS3", "type", "0");
  const auto component = Hold(42);
  const test::ForeignHolder locker(locked.SlavePath(), true);

  // Created after the ports are mapped and held, so opens made by the setup are not counted.
  test::OpenWatch watch({free.SlavePath(), held.SlavePath(), locked.SlavePath(), noUart.SlavePath()});
  // Ports 41, 42 and 43; port 44 is left out because its type reads 0, which is learnt without
  // opening it.
  EXPECT_EQ(KepDescribePorts().size(), 3u);
  EXPECT_EQ(watch.Opens(), 0);
  // What the watch sees of the enumeration that opens: the free port, and
  // the locked one, whose lock that enumeration finds only by opening it.
  EXPECT_EQ(Present(), "41,42,43");
  // Ports 41 and 43 account for one open each. Port 42, held by this process, and port 44, without
  // a UART, are settled without one.
  EXPECT_EQ(watch.Opens(), 2);
}

// Run in a child process of its own that gives up root, since root may open
// every node.
TEST_F(EnumTest, APortThisProcessMayNotOpenIsMarkedSo) {
  // In this style the child starts the test program afresh and runs this test again up to
  // EXPECT_EXIT, so it makes its own terminal and mapping before it gives up root.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::PtyPair pty;
  pty.MapToPort(51);
  // Leaves no access for users outside the owner and the group, which is what the child becomes.
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0660), 0);
  const std::string group = GroupOf(pty.SlavePath());
  // The exit code tells the outcomes apart: 0 when the port is marked as expected, 1 when it is
  // not, and 2 when root could not be given up. Leaving through _Exit skips destructors and exit
  // handlers in the child.
  EXPECT_EXIT(
      {
        if (!test::BecomeNobody()) std::_Exit(2);
        const auto ports = KepDescribePorts();
        const bool marked = ports.size() == 1 && ports[0].State == psNoPermission && ports[0].Group == group;
        // Present, since it is there, and not accessible.
        std::_Exit(marked && Present() == "51" && Accessible().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kep
