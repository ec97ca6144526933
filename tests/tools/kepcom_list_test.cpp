// kepcom list: the ports mapped in the child's environment, as a table and as JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kepcom_child.h"
#include "pty_pair.h"
#include "os_handles.h"

namespace kep::test {
namespace {

// Just enough JSON to check kepcom's: a strict parser that fails on anything
// malformed, so that the test also proves the output parses.
struct Json {
  using Object = std::map<std::string, Json>;
  using Array = std::vector<Json>;
  // The alternative held tells the JSON type. A default-made Json holds the first one, null, and
  // numbers are double throughout.
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

  // Throws when the value is no object or lacks the key, so a missing field ends the test instead
  // of passing for null.
  const Json& operator[](const std::string& key) const { return std::get<Object>(value).at(key); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
};

// Recursive descent over one position: ParseValue picks a branch by the next character and calls
// itself for nested values. pos_ only moves forward, and errors leave through Fail as exceptions.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json ParseDocument() {
    Json json = ParseValue();
    SkipSpace();
    // Without this, a valid value followed by stray output would pass.
    if (pos_ != text_.size()) Fail("text after the value");
    return json;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Consumes c only if it comes next. White space before it is skipped even when the answer is
  // false.
  bool Take(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("'") + c + "' expected");
  }
  bool TakeWord(std::string_view word) {
    SkipSpace();
    // pos_ never exceeds the size, so substr does not throw; a rest shorter than the word just
    // compares unequal.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::string ParseString() {
    Expect('"');
    std::string s;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      // Tests the raw character, before escapes are decoded: a bare line feed is refused, while
      // one written as an escape is accepted.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c == '\\') {
        if (pos_ >= text_.size()) Fail("unfinished escape");
        const char e = text_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > text_.size()) Fail("short \\u escape");
          // Four hex digits become one char: 001b gives 0x1b.
          c = static_cast<char>(std::stoi(std::string(text_.substr(pos_, 4)), nullptr, 16));
          pos_ += 4;
        } else if (e == 'n') {
          c = '\n';
        } else if (e == '"' || e == '\\' || e == '/') {
          c = e;
        } else {
          Fail("unknown escape");
        }
      }
      s += c;
    }
    // The loop ends at a quote or at the end of the text; this fails in the second case, an
    // unterminated string.
    Expect('"');
    return s;
  }
  Json ParseValue() {
    SkipSpace();
    if (pos_ >= text_.size()) Fail("value expected");
    if (text_[pos_] == '"') return Json{ParseString()};
    if (TakeWord("null")) return Json{nullptr};
    if (TakeWord("true")) return Json{true};
    if (TakeWord("false")) return Json{false};
    if (Take('[')) {
      Json::Array array;
      // The empty array is settled first, because ParseValue would fail on the closing bracket.
      // For the same reason a trailing comma is refused: another value must follow each comma.
      if (!Take(']')) {
        do array.push_back(ParseValue());
        while (Take(','));
        Expect(']');
      }
      return Json{std::move(array)};
    }
    if (Take('{')) {
      Json::Object object;
      if (!Take('}')) {
        do {
          SkipSpace();
          std::string key = ParseString();
          Expect(':');
          // emplace does not replace, so a repeated key keeps its first value.
          object.emplace(std::move(key), ParseValue());
        } while (Take(','));
        Expect('}');
      }
      return Json{std::move(object)};
    }
    // Gathers digits and minus signs only, which suits whole numbers. In 1.5 it stops at the dot,
    // and the caller then fails on what is left.
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-')) ++pos_;
    if (start == pos_) Fail("value expected");
    return Json{std::stod(std::string(text_.substr(start, pos_ - start)))};
  }

  // A view: the text parsed must outlive the parser.
  std::string_view text_;
  size_t pos_ = 0;
};

class KepcomList : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 31;
  // Given to a child, this maps the fixture's pseudo-terminal to port 31. The test's own process
  // does not get the mapping from it.
  KepcomChild::Env Env() const { return {{"KEP_COM" + std::to_string(kPort), device.SlavePath()}}; }

  // The entry of kPort in list --json.
  Json MappedEntry() const {
    // Runs the child anew on each call, so the entry shows the port as it is at that moment.
    const ChildResult result = RunKepcom({"list", "--json"}, Env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Json document = JsonParser(result.out).ParseDocument();
    for (const Json& port : std::get<Json::Array>(document["ports"].value))
      if (std::get<double>(port["port"].value) == kPort) return port;
    // Records the failure without leaving the test, and the null Json returned next cannot be
    // indexed. Callers therefore assert on IsNull() first.
    ADD_FAILURE() << "port " << kPort << " not listed in\n" << result.out;
    return Json{};
  }

  PtyPair device;
};

TEST_F(KepcomList, JsonParsesAndShowsTheMappedPort) {
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.IsNull());
  // The name is \\.\COM31; ParseString has already undone the doubled backslashes of the JSON
  // text.
  EXPECT_EQ(std::get<std::string>(entry["name"].value), "\\\\.\\COM31");
  EXPECT_EQ(std::get<std::string>(entry["device"].value), device.SlavePath());
  EXPECT_FALSE(std::get<bool>(entry["in_use"].value));
  // A pseudo-terminal is no USB device: the fields are there, without values.
  for (const char* field : {"vendor_id", "product_id", "manufacturer", "product", "serial_number"})
    EXPECT_TRUE(entry[field].IsNull()) << field;
}

TEST_F(KepcomList, APortHeldElsewhereIsMarkedInUse) {
  // OpenPort below runs in this process, not in the child, so the mapping is needed here too.
  ASSERT_EQ(setenv(Env()[0].first.c_str(), device.SlavePath().c_str(), 1), 0);
  // Stays open until both runs of list are over, as each must meet the port in use.
  Handle held(OpenPort(kPort));
  ASSERT_TRUE(held.valid()) << "error " << os::GetLastError();
  const Json entry = MappedEntry();
  ASSERT_FALSE(entry.IsNull());
  EXPECT_TRUE(std::get<bool>(entry["in_use"].value));
  const ChildResult table = RunKepcom({"list"}, Env());
  EXPECT_NE(table.out.find("in use"), std::string::npos) << table.out;
  held.Close();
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

// A made-up sysfs in which the mapped pseudo-terminal is a USB serial adapter.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& slavePath)
      : root_(std::filesystem::temp_directory_path() / ("kepcom-sysfs-" + std::to_string(getpid()))) {
    namespace fs = std::filesystem;
    // The ids and strings lie in the device directory 1-1, the driver link in its interface
    // 1-1:1.0, and the tty's class entry links to that interface. From a tty name one thus reaches
    // the interface, and the strings one level above it.
    const fs::path usb = root_ / "devices/pci0000:00/usb1/1-1";
    const fs::path interface = usb / "1-1:1.0";
    fs::create_directories(interface);
    fs::create_directories(root_ / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directory_symlink(root_ / "bus/usb-serial/drivers/ftdi_sio", interface / "driver");
    for (const auto& [name, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"},
                                      {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"},
                                      {"serial", "A50285BI"}})
      std::ofstream(usb / name) << value << "\n";
    // Only the last component of the resolved path counts: /dev/pts/5 gives class/tty/5.
    const fs::path classEntry = root_ / "class/tty" / fs::canonical(slavePath).filename();
    fs::create_directories(classEntry);
    fs::create_directory_symlink(interface, classEntry / "device");
  }
  // Removes the links themselves, not what they point to.
  ~FakeSysfs() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

TEST_F(KepcomList, ShowsWhatSysfsKnowsOfAUsbAdapter) {
  // Must live until both children have run, since its destructor deletes the tree they read.
  const FakeSysfs sysfs(device.SlavePath());
  KepcomChild::Env env = Env();
  env.emplace_back("KEP_SYSFS", sysfs.root());
  const ChildResult json = RunKepcom({"list", "--json"}, env);
  const Json entry = std::get<Json::Array>(JsonParser(json.out).ParseDocument()["ports"].value).at(0);
  EXPECT_EQ(std::get<std::string>(entry["vendor_id"].value), "0403");
  EXPECT_EQ(std::get<std::string>(entry["product_id"].value), "6001");
  EXPECT_EQ(std::get<std::string>(entry["manufacturer"].value), "FTDI");
  EXPECT_EQ(std::get<std::string>(entry["product"].value), "FT232R USB UART");
  EXPECT_EQ(std::get<std::string>(entry["serial_number"].value), "A50285BI");
  EXPECT_EQ(std::get<std::string>(entry["driver"].value), "ftdi_sio");
  const ChildResult table = RunKepcom({"list"}, env);
  // The table joins the two ids with a colon where the JSON has a field for each.
  for (const char* cell : {"0403:6001", "FT232R USB UART", "A50285BI", "ftdi_sio", "free"})
    EXPECT_NE(table.out.find(cell), std::string::npos) << cell << " in\n" << table.out;
}

TEST(KepcomListEmpty, SaysHowToMapAPort) {
  const ChildResult result = RunKepcom({"list"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("KEP_COM<n>=PATH"), std::string::npos) << result.out;
  const ChildResult json = RunKepcom({"list", "--json"});
  const Json document = JsonParser(json.out).ParseDocument();
  // With nothing mapped the JSON is still a document with a "ports" array, not the hint that the
  // table form prints.
  EXPECT_TRUE(std::get<Json::Array>(document["ports"].value).empty());
}

}  // namespace
}  // namespace kep::test
