#include "data_view.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "local_time.h"

namespace kepcom {

namespace {

constexpr int kHexRow = 16;

}  // namespace

std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = LocalTime(seconds);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text.data();
}

void DataView::SetHex(bool On) {
  if (On == hex_) return;
  hex_ = On;
  LineEnded();
}

std::string DataView::Render(std::string_view Bytes) {
  std::string shown;
  const std::string stamp = timestamps_ ? TimeStamp() : std::string();
  for (const char c : Bytes) {
    if (atLineStart_) shown += stamp;
    atLineStart_ = false;
    if (!hex_) {
      shown += c;
      atLineStart_ = c == '\n';
      continue;
    }
    std::array<char, 4> pair{};
    std::snprintf(pair.data(), pair.size(), "%02x", static_cast<unsigned char>(c));
    shown += pair.data();
    if (++rowBytes_ == kHexRow) {
      shown += '\n';
      LineEnded();
    } else {
      shown += ' ';
    }
  }
  return shown;
}

}  // namespace kepcom
