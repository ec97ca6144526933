// End to end on a real serial port of Wine: COM<n> is a pseudo-terminal
// whose master wine_pty_peer drives from Linux (see there for the far end's
// protocol). The component runs unchanged on kernel32's serial functions:
// lines in line mode, a 1 MiB transfer in chunks with progress events, and a
// clean close.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "kep/os.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep::test {
namespace {

using namespace std::chrono_literals;

std::u16string Widened(const std::string& bytes) {
  std::u16string wide;
  for (const char c : bytes) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

std::string Narrowed(const std::u16string& wide) {
  std::string bytes;
  for (const char16_t c : wide) bytes.push_back(static_cast<char>(c));
  return bytes;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ULL;
  return hash;
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

class WinePtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("KEP_WINE_PTY_PORT");
    if (port == nullptr) GTEST_SKIP() << "runs under wine_pty_peer, which maps the port";
    portNumber_ = std::atoi(port);
    os::SetPortPath(portNumber_, "\\\\.\\COM" + std::string(port));
    com_.SetPort(portNumber_);
    com_.SetBaudRate(115200);
    com_.SetLineEnd("\r\n");
    com_.SetLineMode(true);
    com_.SetOnDataAvailable([this](TObject*) { Take(Narrowed(com_.ReceiveStr())); });
    com_.SetOnSendProgress([this](TObject*, int32_t count) { progress_.push_back(count); });
    com_.SetOnDataSent([this](TObject*) { ++sent_; });
  }

  void TearDown() override { os::SetPortPath(portNumber_, ""); }

  // Splits what came into lines without their ends.
  void Take(const std::string& bytes) {
    partial_ += bytes;
    for (size_t end; (end = partial_.find("\r\n")) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 2);
    }
  }

  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return PumpUntil([&] { return !lines_.empty() && lines_.back() == line; }, timeout);
  }

  int32_t portNumber_ = 0;
  TKepComPort com_{nullptr};
  std::vector<std::string> lines_;
  std::string partial_;
  std::vector<int32_t> progress_;
  int sent_ = 0;
};

TEST_F(WinePtyTest, LinesThenAChunkedMebibyteThenAClose) {
  com_.SetOpen(true);
  ASSERT_TRUE(com_.Open());

  size_t bytesSent = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string line = "PING line " + std::to_string(i) + "\r\n";
    com_.SendStr(Widened(line));
    bytesSent += line.size();
    ASSERT_TRUE(WaitForLine("PONG line " + std::to_string(i))) << "lines so far: " << lines_.size();
  }
  EXPECT_EQ(lines_.size(), 5u);
  EXPECT_TRUE(partial_.empty());

  std::vector<uint8_t> bulk(1 << 20);
  uint32_t state = 12345;
  for (uint8_t& b : bulk) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 24);
  }
  const std::string announce = "BULK " + std::to_string(bulk.size()) + "\r\n";
  com_.SetTxBuffer(16384);
  com_.SendStr(Widened(announce));
  EXPECT_EQ(com_.Send(bulk.data(), static_cast<int32_t>(bulk.size())), bulk.size());
  ASSERT_TRUE(WaitForLine("GOT " + std::to_string(bulk.size()) + " " + Hex(Fnv1a(bulk)), 60s))
      << "last line: " << (lines_.empty() ? "<none>" : lines_.back());
  bytesSent += announce.size() + bulk.size();
  // Every chunk reports its bytes; together they are all that was sent. The
  // reports come as messages, possibly after the far end's answer.
  const auto reported = [&] {
    return std::accumulate(progress_.begin(), progress_.end(), size_t{0});
  };
  EXPECT_TRUE(PumpUntil([&] { return reported() >= bytesSent && sent_ > 0; }));
  EXPECT_EQ(reported(), bytesSent);
  EXPECT_GT(progress_.size(), bulk.size() / 16384);

  com_.SetOpen(false);
  EXPECT_FALSE(com_.Open());
  // The port is free again at once.
  com_.SetOpen(true);
  EXPECT_TRUE(com_.Open());
  com_.SetOpen(false);
}

}  // namespace
}  // namespace kep::test
