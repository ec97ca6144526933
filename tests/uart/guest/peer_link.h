// The guest's side of the talk with the host peer (peer_protocol.h), and
// the ports of the line under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kep::uart {

using namespace std::chrono_literals;

// The line under test, /dev/ttyS1, by its port number in the default table.
inline constexpr int32_t kLinePort = 2;
inline constexpr const char* kLinePath = "/dev/ttyS1";
// The UART's base rate: the fastest speed QEMU's 16550A takes.
inline constexpr int32_t kBaseRate = 115200;

// Sends Command and returns the peer's answer; a test failure (and an
// empty answer) when none comes within Patience.
std::string AskPeer(const std::string& Command, std::chrono::milliseconds Patience = 30s);

// Asks and expects "ok".
void TellPeer(const std::string& Command);

// What the peer's sink has read since it began, and where the pattern first broke.
struct SinkState {
  uint64_t received = 0;
  int64_t mismatch = -1;
};
SinkState AskSink();

}  // namespace kep::uart
