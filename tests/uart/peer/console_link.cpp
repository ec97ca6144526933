/*
 * Cuts the guest's console stream into lines and sorts them by prefix: a command is run on the
 * data line or the monitor and answered over the same socket, other text goes to stdout. Serve is
 * called when poll reports the socket, and keeps an unfinished line in pending_ for the next call.
 * A break is answered later, through BreakDone, once the monitor has replied.
 */
#include "console_link.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "peer_protocol.h"

namespace kep::uart {

ConsoleLink::ConsoleLink(UniqueFd Fd, DataLine& Line, MonitorLink& Monitor)
    : fd_(std::move(Fd)), line_(Line), monitor_(Monitor) {}

bool ConsoleLink::Serve() {
  char buffer[4096];
  const ssize_t got = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) {
    // A last line without a newline still counts: it may hold the exit status.
    if (!pending_.empty()) HandleLine(pending_);
    return false;
  }
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  pending_.append(buffer, static_cast<size_t>(got));
  size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    HandleLine(text);
  }
  return true;
}

void ConsoleLink::HandleLine(const std::string& Line) {
  if (Line.rfind(kCommand, 0) == 0) {
    if (const auto answer = Run(Line.substr(kCommand.size()))) Answer(*answer);
    return;
  }
  std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
  // The status is what follows the prefix, so "@@exit 3" gives 3; a later such line replaces it.
  if (Line.rfind(kExit, 0) == 0) exitStatus_ = std::atoi(Line.c_str() + kExit.size());
}

// A verb whose numbers are missing or unreadable, such as "source 5", falls through to the
// unknown-command answer and changes nothing.
std::optional<std::string> ConsoleLink::Run(const std::string& Command) {
  std::istringstream words(Command);
  std::string verb;
  uint64_t count = 0;
  uint64_t seed = 0;
  words >> verb;
  if (verb == "reset") {
    line_.Reset();
  } else if (verb == "echo") {
    line_.Echo();
  } else if (verb == "sink" && words >> seed) {
    line_.Sink(seed);
  } else if (verb == "sunk") {
    return line_.SinkState();
  } else if (verb == "source" && words >> count >> seed) {
    line_.Source(count, seed);
  } else if (verb == "sourced") {
    return std::to_string(line_.Sourced());
  } else if (verb == "hold" || verb == "release") {
    line_.Hold(verb == "hold");
  } else if (verb == "break") {
    if (!monitor_.SendBreak()) return "error: the monitor cannot be reached";
    return std::nullopt;
  } else {
    return "error: unknown command '" + Command + "'";
  }
  return "ok";
}

void ConsoleLink::BreakDone(const std::string& Error) { Answer(Error.empty() ? "ok" : "error: " + Error); }

void ConsoleLink::Answer(const std::string& Text) {
  const std::string line = std::string(kReply) + Text + "\n";
  // A console that is gone shows at the next read.
  (void)send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace kep::uart
