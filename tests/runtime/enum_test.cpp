// Port enumeration on simulated devices and pseudo-terminals: present versus
// accessible ports, the platform's range, how the caller's list is used, and
// the port descriptions read from a fake sysfs tree.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kep/sim.h"
#include "os_handles.h"
#include "pty_pair.h"
#include "uKepComport.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using test::Handle;

// The entries of a list, joined with commas.
std::string Entries(const TStrings& list) {
  // Order and duplicates are kept as they stand in the list, and an empty list gives an empty
  // string, so one comparison checks contents, order and count.
  std::string joined;
  for (int32_t i = 0; i < list.Count(); ++i) joined += (i ? "," : "") + ToUtf8(list.Strings(i));
  return joined;
}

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
  // Win32Platform is global and outlives the test. Resetting it here also covers a test that
  // stopped at a failed assertion; a leftover 0 or 1 would limit later enumerations to port 9.
  void TearDown() override { Win32Platform = 2; }

  // A component holding port n open.
  std::unique_ptr<TKepComPort> Hold(int32_t n) {
    // The component has no owner, so the returned pointer alone decides how long the port stays
    // held. Callers must keep it in a variable for as long as the port should be busy.
    auto port = std::make_unique<TKepComPort>(nullptr);
    port->SetPort(n);
    port->SetOpen(true);
    return port;
  }
};

TEST_F(EnumTest, PortsHeldElsewhereArePresentButNotAccessible) {
  os::sim::Device free3(3), held5(5), held7(7);
  const auto component = Hold(5);
  const Handle other(test::OpenPort(7, 0));
  ASSERT_TRUE(other.valid());
  // Forgets earlier calls, so that the log checked below holds only those of the two enumerations.
  free3.ClearCalls();

  EXPECT_EQ(Present(), "3,5,7");
  EXPECT_EQ(Accessible(), "3");

  // Each call opened the free port plainly and exclusively, and closed it again.
  EXPECT_FALSE(free3.IsOpen());
  const auto calls = free3.Calls();
  // Two enumerations with one open and one close each make four calls, and the loop takes them in
  // pairs.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].op, "CreateFileW");
    EXPECT_EQ(calls[i].arg1, os::GENERIC_READ | os::GENERIC_WRITE);
    EXPECT_EQ(calls[i].arg2, 0u) << "not overlapped";
    EXPECT_EQ(calls[i + 1].op, "CloseHandle");
  }
  // Trying the busy port 5 must not disturb the component that holds it.
  EXPECT_TRUE(component->Open());
}

TEST_F(EnumTest, PseudoTerminalsHeldElsewhereArePresentButNotAccessible) {
  test::PtyPair free, heldByComponent, heldByHandle;
  free.MapToPort(11);
  heldByComponent.MapToPort(12);
  heldByHandle.MapToPort(13);
  const auto component = Hold(12);
  const Handle other(test::OpenPort(13, 0));
  ASSERT_TRUE(other.valid());

  EXPECT_EQ(Present(), "11,12,13");
  EXPECT_EQ(Accessible(), "11");
  // The temporary Handle lasts only for this statement, so the check does not keep the port open
  // itself.
  EXPECT_TRUE(Handle(test::OpenPort(11)).valid()) << "the enumeration left port 11 open";
}

TEST_F(EnumTest, TriesUpTo256OnNtAndUpTo9Elsewhere) {
  // 10 and 257 lie one past the two limits, and 9 and 256 exactly on them. The results are in
  // numeric order; sorted as text, 10 and 256 would come before 9.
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
  list.Add(u"zzz");
  list.Add(u"4");
  KepEnumPorts(&list);
  // The list is neither cleared nor searched first: the "4" already there stays, and port 4 is
  // added a second time.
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
  explicit RefusingList(std::u16string refused) : refused_(std::move(refused)) {}
  // Enumeration adds its entries through this virtual method, so the exception is raised in the
  // middle of its loop.
  int32_t Add(const std::u16string& S) override {
    if (S == refused_) throw EListError("refused");
    return TStringList::Add(S);
  }

 private:
  std::u16string refused_;
};

TEST_F(EnumTest, AnAddThatRaisesClosesThePortOpenedForIt) {
  os::sim::Device d3(3), d5(5), d8(8);
  for (bool accessibleOnly : {false, true}) {
    SCOPED_TRACE(accessibleOnly);
    RefusingList list(u"5");
    EXPECT_THROW(accessibleOnly ? KepEnumAccessiblePorts(&list) : KepEnumPorts(&list), EListError);
    // Ports are tried in ascending order: 3 is added, 5 raises, and the exception ends the loop
    // before 8 is reached.
    EXPECT_EQ(Entries(list), "3") << "entries added before the failure stay";
    EXPECT_FALSE(d5.IsOpen());
    EXPECT_TRUE(Handle(test::OpenPort(5)).valid()) << "port 5 was left open";
  }

  // The framework's own list raising for a duplicate in a sorted list.
  TStringList sorted;
  // Duplicates has an effect only in a sorted list, so dupError alone would not make Add raise.
  sorted.SetSorted(true);
  sorted.SetDuplicates(dupError);
  sorted.Add(u"5");
  EXPECT_THROW(KepEnumPorts(&sorted), EStringListError);
  // Port 3 was added and sorted in front of the existing "5" before port 5 raised as a duplicate.
  EXPECT_EQ(Entries(sorted), "3,5");
  EXPECT_TRUE(Handle(test::OpenPort(5)).valid());
}

// ---- descriptions ---------------------------------------------------------------

// A sysfs tree of our own, and KEP_SYSFS pointing to it for the test.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kep-sysfs-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    setenv("KEP_SYSFS", root_.c_str(), 1);
  }
  ~FakeSysfs() {
    unsetenv("KEP_SYSFS");
    std::error_code ignored;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor. Symbolic links in the tree are removed themselves and not followed.
    fs::remove_all(root_, ignored);
  }

  // The tty called Name (the device node's file name) with its device at
  // DevicePath (below devices/) bound to Driver.
  void AddTty(const std::string& name, const std::string& devicePath, const std::string& driver) {
    // Builds the chain that a lookup follows: class/tty/name/device links to the device directory,
    // whose driver link leads to bus/drivers/driver. Creating a link that already exists throws,
    // so each name and each device path can be added only once.
    const fs::path device = root_ / "devices" / devicePath;
    fs::create_directories(device);
    const fs::path driverDir = root_ / "bus" / "drivers" / driver;
    fs::create_directories(driverDir);
    fs::create_directory_symlink(driverDir, device / "driver");
    const fs::path classEntry = root_ / "class" / "tty" / name;
    fs::create_directories(classEntry);
    fs::create_directory_symlink(device, classEntry / "device");
  }
  void Attribute(const std::string& devicePath, const std::string& name, const std::string& value) {
    // The device directory must already exist, so AddTty comes first: a stream creates no
    // directories and would fail here without a word. The line end is part of the file but not of
    // the value expected back.
    std::ofstream(root_ / "devices" / devicePath / name) << value << "\n";
  }

 private:
  fs::path root_;
};

// The result points into the caller's vector and is valid only while that vector lives unchanged;
// it is null when no entry has this port.
const TKepPortInfo* Find(const std::vector<TKepPortInfo>& ports, int32_t n) {
  const auto found = std::find_if(ports.begin(), ports.end(), [n](const auto& p) { return p.Port == n; });
  return found == ports.end() ? nullptr : &*found;
}

TEST_F(EnumTest, DescribesPresentPortsFromSysfs) {
  FakeSysfs sysfs;
  test::PtyPair usb, onboard, unknown;
  usb.MapToPort(21);
  onboard.MapToPort(22);
  unknown.MapToPort(23);
  const std::string usbDevice = "pci0000:00/usb1/1-2";
  // The class entry carries the file name of the pseudo-terminal's node, since that is the device
  // the port is mapped to. The USB attributes are put two directories above the tty's own device,
  // so they are found only by climbing the tree.
  sysfs.AddTty(fs::path(usb.SlavePath()).filename(), usbDevice + "/1-2:1.0/ttyUSB0", "ftdi_sio");
  sysfs.Attribute(usbDevice, "idVendor", "0403");
  sysfs.Attribute(usbDevice, "idProduct", "6001");
  sysfs.Attribute(usbDevice, "manufacturer", "FTDI");
  sysfs.Attribute(usbDevice, "product", "FT232R USB UART");
  sysfs.Attribute(usbDevice, "serial", "A700e1Xb");
  sysfs.AddTty(fs::path(onboard.SlavePath()).filename(), "platform/serial8250/tty/ttyS9", "serial8250");
  // Only the vendor id is malformed. The product id beside it is valid, which shows that one good
  // id is not enough for HasUsbIds.
  sysfs.Attribute("platform/serial8250", "idVendor", "not-hex");
  sysfs.Attribute("platform/serial8250", "idProduct", "0001");

  os::sim::Device sim3(3), sim5(5);
  const Handle other(test::OpenPort(5, 0));
  const auto ports = KepDescribePorts();

  std::vector<int32_t> numbers;
  for (const auto& p : ports) numbers.push_back(p.Port);
  // Simulated devices and pseudo-terminals come in one list ordered by port number, and the held
  // port 5 is included.
  EXPECT_EQ(numbers, (std::vector<int32_t>{3, 5, 21, 22, 23}));

  const TKepPortInfo* ftdi = Find(ports, 21);
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->Device, usb.SlavePath());
  EXPECT_FALSE(ftdi->InUse);
  EXPECT_TRUE(ftdi->HasUsbIds);
  EXPECT_EQ(ftdi->VendorId, 0x0403);
  EXPECT_EQ(ftdi->ProductId, 0x6001);
  EXPECT_EQ(ftdi->Manufacturer, "FTDI");
  EXPECT_EQ(ftdi->Product, "FT232R USB UART");
  EXPECT_EQ(ftdi->SerialNumber, "A700e1Xb");
  EXPECT_EQ(ftdi->Driver, "ftdi_sio");

  const TKepPortInfo* uart = Find(ports, 22);
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->Driver, "serial8250");
  EXPECT_FALSE(uart->HasUsbIds) << "ids that are not four hex digits are no ids";

  const TKepPortInfo* plain = Find(ports, 23);
  ASSERT_NE(plain, nullptr);
  // Port 23 has no entry in the tree. It is still listed with its device node, and the details
  // that would come from sysfs stay empty.
  EXPECT_EQ(plain->Device, unknown.SlavePath());
  EXPECT_EQ(plain->Driver, "");
  EXPECT_FALSE(plain->HasUsbIds);

  const TKepPortInfo* simulated = Find(ports, 3);
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->Device, "sim:3");
  EXPECT_EQ(simulated->Driver, "kep-sim");
  EXPECT_FALSE(simulated->InUse);
  EXPECT_TRUE(Find(ports, 5)->InUse);
  EXPECT_FALSE(sim3.IsOpen());
}

}  // namespace
}  // namespace kep
