/*
 * Sends QMP commands as lines of JSON and matches the answers by their order, not by an id: ahead_
 * counts those to skip, breakAsked_ marks the one to report.
 */
#include "monitor_link.h"

#include <sys/socket.h>

#include <cerrno>

namespace kep::uart {

MonitorLink::MonitorLink(UniqueFd Fd, std::string Chardev) : fd_(std::move(Fd)), chardev_(std::move(Chardev)) {
  // Nothing but the capabilities negotiation is accepted before it.
  if (Write(R"({"execute":"qmp_capabilities"})")) ++ahead_;
}

// breakAsked_ is a flag, not a count, so one break should be outstanding at a time.
bool MonitorLink::SendBreak() {
  breakAsked_ = true;
  return Write(R"({"execute":"chardev-send-break","arguments":{"id":")" + chardev_ + R"("}})");
}

bool MonitorLink::Write(const std::string& Json) {
  const std::string line = Json + "\n";
  // A partly sent command counts as failed.
  return send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

bool MonitorLink::Serve(bool& Answered, std::string& Error) {
  Answered = false;
  char buffer[4096];
  const ssize_t got = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  pending_.append(buffer, static_cast<size_t>(got));
  size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // The greeting and events are not answers.
    const bool isReturn = line.find("\"return\"") != std::string::npos;
    const bool isError = line.find("\"error\"") != std::string::npos;
    if (!isReturn && !isError) continue;
    // The capabilities answer comes first and would otherwise pass for the break's.
    if (ahead_ > 0) {
      --ahead_;
      continue;
    }
    if (!breakAsked_) continue;
    breakAsked_ = false;
    Answered = true;
    // A refusal is passed on as the whole JSON line; empty means done.
    Error = isError ? line : std::string();
  }
  return true;
}

}  // namespace kep::uart
