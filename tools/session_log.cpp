/*
 * Writes a terminal session's traffic to a file in one of two forms, chosen at construction. With
 * one direction, arrivals go in unchanged and sent bytes are dropped; with both, each batch passes
 * through Record and becomes one text line. The owner calls Close to learn of a failed write.
 */
#include "session_log.h"

#include <array>
#include <chrono>
#include <ctime>

#include "console.h"
#include "data_view.h"
#include "local_time.h"

namespace kepcom {

SessionLog::SessionLog(const std::string& Path, bool BothDirections)
    : path_(Path), both_(BothDirections), file_(Path) {}

void SessionLog::Received(std::string_view Bytes) {
  if (both_) {
    Record("rx", Bytes);
  } else {
    file_.Write(Bytes.data(), Bytes.size());
  }
  // Counts the payload, not the prefix, time and quotes that Record adds.
  bytes_ += Bytes.size();
}

void SessionLog::Sent(std::string_view Bytes) {
  if (!both_) return;
  Record("tx", Bytes);
  bytes_ += Bytes.size();
}

void SessionLog::Record(const char* Direction, std::string_view Bytes) {
  const std::string line = std::string(Direction) + " " + TimeStamp() + "\"" + Printable(Bytes) + "\"\n";
  file_.Write(line.data(), line.size());
}

void SessionLog::Close() { file_.Close(); }

std::string DefaultLogName() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = LocalTime(now);
  std::array<char, 64> name{};
  std::strftime(name.data(), name.size(), "kepcom-%Y%m%d-%H%M%S.log", &local);
  return name.data();
}

}  // namespace kepcom
