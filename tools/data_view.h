// How kepcom term shows the bytes of the line: as they are, or in hex (16 a
// row), each line or row optionally led by the local time of its first byte.
#pragma once

#include <string>
#include <string_view>

namespace kepcom {

class DataView {
 public:
  bool Hex() const { return hex_; }
  bool Timestamps() const { return timestamps_; }
  // A switch starts the next byte on a fresh line or row.
  void SetHex(bool On);
  void SetTimestamps(bool On) { timestamps_ = On; }
  // What to write to the screen for Bytes, in arrival order.
  std::string Render(std::string_view Bytes);
  // A status line has been written: the next byte starts a line.
  void LineEnded() { atLineStart_ = true; rowBytes_ = 0; }

 private:
  bool hex_ = false;
  bool timestamps_ = false;
  bool atLineStart_ = true;
  int rowBytes_ = 0;
};

// "12:34:56.789 ", the local time now.
std::string TimeStamp();

}  // namespace kepcom
