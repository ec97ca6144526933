/*
 * Carries commands to the host peer over the guest's console and picks the answers out of whatever
 * else arrives there. TellPeer and AskSink both go through AskPeer, which blocks until the answer
 * comes or its patience ends, so one question is under way at a time. The console is opened at the
 * first question and then shared by all later ones, together with the text read but not yet used.
 */
#include "peer_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "kep/unique_fd.h"
#include "peer_protocol.h"

namespace kep::uart {

namespace {

using os::UniqueFd;

// The console (ttyS0) in raw mode, for the peer's answers; the tests' own
// output goes to the same console through stdout.
class Console {
 public:
  Console() : fd_(open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios attrs{};
    if (!fd_.Valid() || tcgetattr(fd_.Get(), &attrs) != 0) return;
    cfmakeraw(&attrs);
    // Output keeps its line ends as the guest wrote them.
    attrs.c_oflag |= OPOST | ONLCR;
    tcsetattr(fd_.Get(), TCSANOW, &attrs);
  }

  std::string Ask(const std::string& Command, std::chrono::milliseconds Patience) {
    // Test output waiting in stdout's buffer goes out first, so it keeps its place ahead of the
    // command on the shared console.
    std::fflush(stdout);
    const std::string line = std::string(kCommand) + Command + "\n";
    if (write(fd_.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;) {
      size_t end;
      // Complete lines already held are used up before waiting for more. Lines without the reply
      // prefix are dropped, and a half line stays in pending_ until the next read completes it.
      while ((end = pending_.find('\n')) != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.rfind(kReply, 0) == 0) return text.substr(kReply.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{fd_.Get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[256];
      const ssize_t got = read(fd_.Get(), buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  UniqueFd fd_;
  std::string pending_;
};

}  // namespace

std::string AskPeer(const std::string& Command, std::chrono::milliseconds Patience) {
  static Console console;
  std::string answer = console.Ask(Command, Patience);
  if (answer.empty()) ADD_FAILURE() << "the host peer did not answer '" << Command << "'";
  return answer;
}

void TellPeer(const std::string& Command) { EXPECT_EQ(AskPeer(Command), "ok") << Command; }

SinkState AskSink() {
  SinkState state;
  // After an empty answer the state keeps its defaults, 0 received and mismatch -1; AskPeer has
  // already recorded the failure.
  std::istringstream(AskPeer("sunk")) >> state.received >> state.mismatch;
  return state;
}

}  // namespace kep::uart
