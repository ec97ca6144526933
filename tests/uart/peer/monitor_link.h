// QEMU's control monitor (QMP), through which the peer puts a break on the
// guest's line: a real break, which the guest's UART reports as such.
#pragma once

#include <string>

#include "kep/unique_fd.h"

namespace kep::uart {

using os::UniqueFd;

class MonitorLink {
 public:
  // Chardev is the QEMU id of the line's host end.
  MonitorLink(UniqueFd Fd, std::string Chardev);

  int Fd() const { return fd_.Get(); }
  // Asks for a break; false when the monitor cannot be written.
  bool SendBreak();
  // Reads what the monitor said; false once it is gone. Answered becomes
  // true when the break asked for has been done, with Error its refusal.
  bool Serve(bool& Answered, std::string& Error);

 private:
  bool Write(const std::string& Json);

  UniqueFd fd_;
  std::string chardev_;
  std::string pending_;
  // Answers still owed to commands before the break (the capabilities).
  int ahead_ = 0;
  bool breakAsked_ = false;
};

}  // namespace kep::uart
