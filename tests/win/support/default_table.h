// Switches the port table's defaults (KEP_COM_DEFAULTS) on or off for one
// test; the suite's environment has them off.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kep::test {

class DefaultTable {
 public:
  explicit DefaultTable(bool on) {
    if (const char* old = std::getenv(kName)) old_ = old;
    setenv(kName, on ? "1" : "0", 1);
  }
  ~DefaultTable() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  DefaultTable(const DefaultTable&) = delete;
  DefaultTable& operator=(const DefaultTable&) = delete;

 private:
  static constexpr const char* kName = "KEP_COM_DEFAULTS";
  std::optional<std::string> old_;
};

}  // namespace kep::test
