/*
 * Picks USB vendor id, product id and serial number out of device id strings by text search alone,
 * without asking Windows. Keys and prefixes are matched on an upper-case copy, while the serial
 * number is cut from the original text and so keeps its case.
 */
#include "device_ids.h"

#include <algorithm>
#include <cctype>

namespace kep::os::detail {

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The four hex digits after `key`, if they are there.
std::optional<WORD> HexAfter(const std::string& upper, const std::string& key) {
  // Only the first occurrence of the key is tried.
  const size_t at = upper.find(key);
  if (at == std::string::npos || upper.size() < at + key.size() + 4) return std::nullopt;
  const std::string digits = upper.substr(at + key.size(), 4);
  const auto isHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
  // Checked before the conversion, so stoul cannot throw, and four hex digits fit a WORD.
  if (!std::all_of(digits.begin(), digits.end(), isHex)) return std::nullopt;
  // A fifth digit makes it no id.
  const size_t after = at + key.size() + 4;
  if (upper.size() > after && isHex(static_cast<unsigned char>(upper[after]))) return std::nullopt;
  return static_cast<WORD>(std::stoul(digits, nullptr, 16));
}

}  // namespace

std::optional<UsbIds> UsbIdsIn(const std::string& id) {
  const std::string upper = Upper(id);
  const auto vendor = HexAfter(upper, "VID_");
  const auto product = HexAfter(upper, "PID_");
  if (!vendor || !product) return std::nullopt;
  return UsbIds{*vendor, *product};
}

std::string SerialNumberIn(const std::string& instanceId) {
  const std::string upper = Upper(instanceId);
  const size_t first = instanceId.find('\\');
  if (first == std::string::npos) return "";
  const size_t second = instanceId.find('\\', first + 1);
  if (upper.rfind("USB\\", 0) == 0) {
    if (second == std::string::npos) return "";
    const std::string last = instanceId.substr(second + 1);
    return last.find('&') == std::string::npos ? last : "";
  }
  if (upper.rfind("FTDIBUS\\", 0) == 0) {
    // For "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" the backslashes are at 7 and 35, so the
    // fields are the 27 characters between; their second plus is at 17, which leaves "A50285BIA".
    const size_t length = second == std::string::npos ? std::string::npos : second - first - 1;
    const std::string fields = instanceId.substr(first + 1, length);
    const size_t plus = fields.find('+', fields.find('+') + 1);
    // At least two characters must follow the plus, so that one remains once the last is dropped.
    if (plus == std::string::npos || fields.size() <= plus + 2) return "";
    std::string serial = fields.substr(plus + 1);
    serial.pop_back();  // the channel letter
    return serial;
  }
  return "";
}

}  // namespace kep::os::detail
