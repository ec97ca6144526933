// kepcom list: the ports mapped in the child's environment, as a table and as JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"
#include "os_handles.h"

namespace kep::test {
namespace {

// A parser of its own, strict: the test also proves that the output parses.
using Json = nlohmann::ordered_json;

class KepcomList : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 31;
  KepcomChild::Env Env() const { return {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}; }

  // The entry of kPort in list --json.
  Json MappedEntry() const {
    const ChildResult result = RunKepcom({"list", "--json"}, Env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Json document = Json::parse(result.out);
    for (const Json& port : document.at("ports"))
      if (port.at("port") == kPort) return port;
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
  for (const auto& [field, value] : entry.items()) fields.push_back(field);
  EXPECT_EQ(fields, (std::vector<std::string>{"port", "name", "device", "in_use", "vendor_id", "product_id",
                                              "manufacturer", "product", "serial_number", "driver"}));
  EXPECT_EQ(entry.at("name"), "\\\\.\\COM31");
  EXPECT_EQ(entry.at("device"), device.SlavePath());
  EXPECT_EQ(entry.at("in_use"), false);
  // A pseudo-terminal is no USB device: the fields are there, without values.
  for (const char* field : {"vendor_id", "product_id", "manufacturer", "product", "serial_number"})
    EXPECT_TRUE(entry.at(field).is_null()) << field;
}

TEST_F(KepcomList, APortHeldElsewhereIsMarkedInUse) {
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
  const size_t row = result.out.find("\nCOM31 ");
  ASSERT_NE(row, std::string::npos) << result.out;
  EXPECT_NE(result.out.find(device.SlavePath(), row), std::string::npos);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "escape codes in piped output";
}

// A made-up sysfs in which the mapped pseudo-terminal is a USB serial adapter.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& slavePath)
      : root_(std::filesystem::temp_directory_path() / ("kepcom-sysfs-" + std::to_string(getpid()))) {
    namespace fs = std::filesystem;
    const fs::path usb = root_ / "devices/pci0000:00/usb1/1-1";
    const fs::path interface = usb / "1-1:1.0";
    fs::create_directories(interface);
    fs::create_directories(root_ / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directory_symlink(root_ / "bus/usb-serial/drivers/ftdi_sio", interface / "driver");
    for (const auto& [name, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"},
                                      {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"},
                                      {"serial", "A50285BI"}})
      std::ofstream(usb / name) << value << "\n";
    const fs::path classEntry = root_ / "class/tty" / fs::canonical(slavePath).filename();
    fs::create_directories(classEntry);
    fs::create_directory_symlink(interface, classEntry / "device");
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

TEST_F(KepcomList, ShowsWhatSysfsKnowsOfAUsbAdapter) {
  const FakeSysfs sysfs(device.SlavePath());
  KepcomChild::Env env = Env();
  env.emplace_back("KEP_SYSFS", sysfs.root());
  const ChildResult json = RunKepcom({"list", "--json"}, env);
  const Json entry = Json::parse(json.out).at("ports").at(0);
  EXPECT_EQ(entry.at("vendor_id"), "0403");
  EXPECT_EQ(entry.at("product_id"), "6001");
  EXPECT_EQ(entry.at("manufacturer"), "FTDI");
  EXPECT_EQ(entry.at("product"), "FT232R USB UART");
  EXPECT_EQ(entry.at("serial_number"), "A50285BI");
  EXPECT_EQ(entry.at("driver"), "ftdi_sio");
  const ChildResult table = RunKepcom({"list"}, env);
  for (const char* cell : {"0403:6001", "FT232R USB UART", "A50285BI", "ftdi_sio", "free"})
    EXPECT_NE(table.out.find(cell), std::string::npos) << cell << " in\n" << table.out;
}

TEST(KepcomListEmpty, SaysHowToMapAPort) {
  const ChildResult result = RunKepcom({"list"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("KEP_COM<n>=PATH"), std::string::npos) << result.out;
  const ChildResult json = RunKepcom({"list", "--json"});
  EXPECT_TRUE(Json::parse(json.out).at("ports").empty());
}

}  // namespace
}  // namespace kep::test
