// kepcom list: the ports mapped in the child's environment, as a table and as JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fake_system.h"
#include "kepcom_child.h"
#include "pty_pair.h"
#include "os_handles.h"

namespace kep::test {
namespace {

// A parser of its own, strict: the test also proves that the output parses.
using Json = nlohmann::ordered_json;

// Runs kepcom list as a child process with a pseudo-terminal mapped to a port number through the
// environment, and checks the JSON form and the table against it. The fixture owns the terminal
// pair, Env() turns its slave path into the mapping, and MappedEntry() runs the JSON form and
// picks out that port's object. Tests first put the device into a state, such as held, locked or
// described as a USB adapter, and then start the child. That state has to last until the final run
// of the test.
class KepcomList : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 31;
  KepcomChild::Env Env() const { return {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}; }

  // The entry of kPort in list --json.
  Json MappedEntry() const {
    const ChildResult result = RunKepcom({"list", "--json"}, Env());
    // An ASSERT needs a function that returns void, so a bad exit code is only recorded here and
    // parsing goes on; output that is not JSON then throws and fails the test.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Json document = Json::parse(result.out);
    for (const Json& port : document.at("ports"))
      if (port.at("port") == kPort) return port;
    // Callers check for the null returned below before they use at(), which throws on a null
    // value.
    ADD_FAILURE() << "port " << kPort << " not listed in\n" << result.out;
    return Json{};
  }

  PtyPair device;
};

TEST_F(KepcomList, JsonParsesAndShowsTheMappedPort) {
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.is_null());
  // The documented fields, in their documented order: scripts rely on them.
  std::vector<std::string> fields;
  // ordered_json keeps the keys in the order they were parsed; nlohmann::json would sort them by
  // name and hide a changed order.
  for (const auto& [field, value] : entry.items()) fields.push_back(field);
  EXPECT_EQ(fields, (std::vector<std::string>{"port", "name", "device", "in_use", "vendor_id", "product_id",
                                              "manufacturer", "product", "serial_number", "driver", "state",
                                              "holder_pid", "holder_name", "group", "aliases"}));
  EXPECT_EQ(entry.at("state"), "free");
  EXPECT_TRUE(entry.at("aliases").is_array());
  EXPECT_EQ(entry.at("name"), "\\\\.\\COM31");
  EXPECT_EQ(entry.at("device"), device.SlavePath());
  EXPECT_EQ(entry.at("in_use"), false);
  // A pseudo-terminal is no USB device: the fields are there, without values.
  for (const char* field : {"vendor_id", "product_id", "manufacturer", "product", "serial_number"})
    EXPECT_TRUE(entry.at(field).is_null()) << field;
}

TEST_F(KepcomList, APortHeldElsewhereIsMarkedInUse) {
  // OpenPort runs in this process and gets only the number, so the mapping is needed here as well
  // as in the child's environment.
  ASSERT_EQ(setenv(Env()[0].first.c_str(), device.SlavePath().c_str(), 1), 0);
  Handle held(OpenPort(kPort));
  ASSERT_TRUE(held.Valid()) << "error " << os::GetLastError();
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("in_use"), true);
  const ChildResult table = RunKepcom({"list"}, Env());
  EXPECT_NE(table.out.find("in use"), std::string::npos) << table.out;
  held.Reset();
  unsetenv(Env()[0].first.c_str());
}

TEST_F(KepcomList, TableHasAHeaderAndARowPerPort) {
  const ChildResult result = RunKepcom({"list"}, Env());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("PORT")) << result.out;
  // The line feed ties the match to the start of a row, and the space keeps COM310 from passing
  // for COM31.
  const size_t row = result.out.find("\nCOM31 ");
  ASSERT_NE(row, std::string::npos) << result.out;
  EXPECT_NE(result.out.find(device.SlavePath(), row), std::string::npos);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "escape codes in piped output";
}

// A made-up system in which the mapped pseudo-terminal is a USB serial
// adapter with a /dev/serial/by-id name.
TEST_F(KepcomList, ShowsWhatTheSystemKnowsOfAUsbAdapter) {
  FakeSystem system;
  const std::string usb = "pci0000:00/usb1/1-1";
  // The tty sits below the interface 1-1:1.0, but the USB attributes are set on its parent 1-1, so
  // they are not found in the tty's own directory.
  system.AddTty(device.SlavePath(), "ttyUSB0", usb + "/1-1:1.0/ttyUSB0", "ftdi_sio");
  // The first element names std::pair to fix the list's type; bare braces alone could not be
  // deduced.
  for (const auto& [name, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                                    {"product", "FT232R USB UART"}, {"serial", "A50285BI"}})
    system.DeviceAttribute(usb, name, value);
  const std::string byId =
      system.AddSerialLink("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", device.SlavePath());
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("vendor_id"), "0403");
  EXPECT_EQ(entry.at("product_id"), "6001");
  EXPECT_EQ(entry.at("manufacturer"), "FTDI");
  EXPECT_EQ(entry.at("product"), "FT232R USB UART");
  EXPECT_EQ(entry.at("serial_number"), "A50285BI");
  EXPECT_EQ(entry.at("driver"), "ftdi_sio");
  EXPECT_EQ(entry.at("aliases"), Json::array({byId}));
  const ChildResult table = RunKepcom({"list"}, Env());
  // The alias is matched with its indent and both line feeds, so it must fill a line of its own.
  for (const std::string& cell : {std::string("0403:6001"), std::string("FT232R USB UART"), std::string("A50285BI"),
                                  std::string("ftdi_sio"), std::string("free"), "\n      " + byId + "\n"})
    EXPECT_NE(table.out.find(cell), std::string::npos) << cell << " in\n" << table.out;
}

// Another program's lock names it, in both forms.
TEST_F(KepcomList, APortLockedByAnotherProgramNamesIt) {
  const ForeignHolder holder(device.SlavePath(), true);
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("state"), "busy");
  EXPECT_EQ(entry.at("in_use"), true);
  // Compared as a number: a pid written as a JSON string would fail.
  EXPECT_EQ(entry.at("holder_pid"), holder.Pid());
  EXPECT_EQ(entry.at("holder_name"), "kep-holder");
  const ChildResult table = RunKepcom({"list"}, Env());
  EXPECT_NE(table.out.find("in use by " + std::to_string(holder.Pid()) + " (kep-holder)"), std::string::npos)
      << table.out;
}

TEST(KepcomListEmpty, SaysHowToMapAPort) {
  const ChildResult result = RunKepcom({"list"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("KEP_COM<n>=PATH"), std::string::npos) << result.out;
  const ChildResult json = RunKepcom({"list", "--json"});
  // at() throws if the key is missing, so with no ports the list must still be there.
  EXPECT_TRUE(Json::parse(json.out).at("ports").empty());
}

}  // namespace
}  // namespace kep::test
