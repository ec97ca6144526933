// The log file of kepcom term. Received bytes only: the file holds them as
// they came, byte for byte. Both directions: one line per arrival or
// keystroke batch, "rx " or "tx " and the local time, then the bytes as a
// C-like literal, so that the two can be told apart and nothing is ambiguous.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "files.h"

namespace kepcom {

class SessionLog {
 public:
  // Raises RuntimeError when Path cannot be created.
  SessionLog(const std::string& Path, bool BothDirections);
  void Received(std::string_view Bytes);
  void Sent(std::string_view Bytes);
  // Raises RuntimeError when what is buffered cannot be written.
  void Close();
  const std::string& Path() const { return path_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  void Record(const char* Direction, std::string_view Bytes);

  std::string path_;
  bool both_;
  OutputFile file_;
  uint64_t bytes_ = 0;
};

// "kepcom-20270101-023456.log", after the local time now.
std::string DefaultLogName();

}  // namespace kepcom
