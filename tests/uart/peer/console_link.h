// The guest's console on the host: passes the guest's output through to
// stdout and serves the commands of its tests (peer_protocol.h).
#pragma once

#include <optional>
#include <string>

#include "data_line.h"
#include "monitor_link.h"

namespace kep::uart {

class ConsoleLink {
 public:
  ConsoleLink(UniqueFd Fd, DataLine& Line, MonitorLink& Monitor);

  int Fd() const { return fd_.Get(); }
  // Reads and handles what the guest wrote; false once the console is gone.
  bool Serve();
  // The answer to a break the monitor has put on the line.
  void BreakDone(const std::string& Error);
  // The status the guest's test run ended with, once it has said.
  std::optional<int> ExitStatus() const { return exitStatus_; }

 private:
  void HandleLine(const std::string& Line);
  // The answer to Command; none when it comes later.
  std::optional<std::string> Run(const std::string& Command);
  void Answer(const std::string& Text);

  UniqueFd fd_;
  DataLine& line_;
  MonitorLink& monitor_;
  std::string pending_;
  std::optional<int> exitStatus_;
};

}  // namespace kep::uart
