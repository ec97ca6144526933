// End to end on a real serial port of Wine: COM<n> is a pseudo-terminal
// whose master wine_pty_peer drives from Linux (see there for the far end's
// protocol). The component runs unchanged on kernel32's serial functions:
// lines in line mode, a 1 MiB transfer in chunks with progress events, and a
// clean close. Beside it, kep::os on the same port where Wine's serial
// functions differ from Windows': strict on Windows, relaxed under Wine,
// each relaxation with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "default_table.h"
#include "host.h"
#include "kep/os.h"
#include "os_handles.h"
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

// Maps the port that wine_pty_peer links to its pseudo-terminal to that
// COM port of Wine; 0 outside wine_pty_peer.
int32_t MapPeerPort() {
  const char* variable = std::getenv("KEP_WINE_PTY_PORT");
  const int32_t port = variable == nullptr ? 0 : std::atoi(variable);
  if (port != 0) os::SetPortPath(port, "\\\\.\\COM" + std::to_string(port));
  return port;
}

constexpr const char* kOutsidePeer = "runs under wine_pty_peer, which maps the port";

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
    portNumber_ = MapPeerPort();
    if (portNumber_ == 0) GTEST_SKIP() << kOutsidePeer;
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

// kep::os straight on the port.
class NativePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portNumber_ = MapPeerPort();
    if (portNumber_ == 0) GTEST_SKIP() << kOutsidePeer;
    port_ = Handle(OpenPort(portNumber_));
    ASSERT_TRUE(port_.Valid()) << "CreateFileW failed with " << os::GetLastError();
  }

  void TearDown() override {
    port_.Reset();
    os::SetPortPath(portNumber_, "");
  }

  // Starts a write of `bytes`, which must stay alive until it has ended.
  void StartWrite(const std::string& bytes) {
    os::DWORD written = 0;
    if (!os::WriteFile(port_.Get(), bytes.data(), static_cast<os::DWORD>(bytes.size()), &written,
                       &write_.record)) {
      ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    }
  }

  // Waits for the write to end; FALSE with its error when it failed.
  os::BOOL EndOfWrite() {
    os::DWORD written = 0;
    return os::GetOverlappedResult(port_.Get(), &write_.record, &written, os::TRUE);
  }

  void Write(const std::string& bytes) {
    StartWrite(bytes);
    ASSERT_TRUE(EndOfWrite()) << "the write failed with " << os::GetLastError();
  }

  // What has come in once a whole line that starts with `start` is there,
  // or after 10 s.
  std::string ReadUntilLine(const std::string& start) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    EXPECT_TRUE(os::SetCommMask(port_.Get(), os::EV_RXCHAR));
    const auto hasLine = [&] {
      const size_t at = in.find(start);
      return at != std::string::npos && in.find("\r\n", at) != std::string::npos;
    };
    while (!hasLine()) {
      os::COMSTAT stat{};
      EXPECT_TRUE(os::ClearCommError(port_.Get(), nullptr, &stat));
      if (stat.cbInQue > 0) {
        std::string chunk(stat.cbInQue, '\0');
        Overlapped read;
        os::DWORD got = 0;
        if (!os::ReadFile(port_.Get(), chunk.data(), stat.cbInQue, &got, &read.record)) {
          EXPECT_TRUE(os::GetOverlappedResult(port_.Get(), &read.record, &got, os::TRUE));
        }
        in.append(chunk, 0, got);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      Overlapped wait;
      os::DWORD mask = 0;
      if (!os::WaitCommEvent(port_.Get(), &mask, &wait.record) &&
          !wait.Signalled(static_cast<os::DWORD>(left.count()))) {
        os::SetCommMask(port_.Get(), os::EV_RXCHAR);  // ends the wait
      }
      os::DWORD ignored = 0;
      os::GetOverlappedResult(port_.Get(), &wait.record, &ignored, os::TRUE);
    }
    return in;
  }

  // Puts the far end back at the start of a line, whatever part of one it
  // was given: it answers what it has with "WHAT ...".
  void Resync() {
    Write("\r\n");
    const std::string in = ReadUntilLine("WHAT");
    ASSERT_NE(in.find("WHAT"), std::string::npos) << "the far end did not answer";
  }

  int32_t portNumber_ = 0;
  Overlapped write_;  // before port_: a failed test's write ends with the close
  Handle port_;
};

// The time-outs are set at open (a Windows driver keeps whatever the last
// program set): a read of an empty queue ends at once with nothing.
TEST_F(NativePortTest, ReadOfAnEmptyQueueEndsAtOnce) {
  char buffer[16];
  Overlapped read;
  os::DWORD got = 0xFFFF;
  if (!os::ReadFile(port_.Get(), buffer, sizeof buffer, &got, &read.record)) {
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    const bool ended = read.Signalled(1000);
    if (!ended) os::CancelIoEx(port_.Get(), &read.record);
    os::GetOverlappedResult(port_.Get(), &read.record, &got, os::TRUE);
    if (test::RunningUnderWine() && !ended) {
      GTEST_SKIP() << "Wine's overlapped reads of a serial port wait for their bytes whatever "
                      "the time-outs say";
    }
    ASSERT_TRUE(ended) << "the read waited for bytes";
  }
  EXPECT_EQ(got, 0u);
}

TEST_F(NativePortTest, SecondOpenOfThePortIsRefused) {
  Handle second(OpenPort(portNumber_));
  if (test::RunningUnderWine() && second.Valid()) {
    GTEST_SKIP() << "Wine lets a second exclusive open of a serial port succeed";
  }
  EXPECT_FALSE(second.Valid());
  EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
}

TEST_F(NativePortTest, DefaultTableNamesAndListsThePort) {
  // Only the default table names the port while the test's mapping is off.
  os::SetPortPath(portNumber_, "");
  {
    DefaultTable off(false);
    EXPECT_EQ(os::PortPath(portNumber_), "");
    const std::vector<int32_t> ports = os::MappedPorts();
    EXPECT_EQ(std::count(ports.begin(), ports.end(), portNumber_), 0);
  }
  DefaultTable on(true);
  EXPECT_EQ(os::PortPath(portNumber_), "\\\\.\\COM" + std::to_string(portNumber_));
  const std::vector<int32_t> ports = os::MappedPorts();
  const auto listed = std::count(ports.begin(), ports.end(), portNumber_);
  if (test::RunningUnderWine() && listed == 0) {
    GTEST_SKIP() << "Wine lists only the COM names linked when its server started, not a "
                    "link made in dosdevices later";
  }
  EXPECT_EQ(listed, 1);
}

TEST_F(NativePortTest, RateOutsideTheStandardOnesIsKept) {
  // 115200 / 5: a divisor of the usual UART clock, but no standard rate.
  constexpr os::DWORD kRate = 23040;
  os::DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(os::GetCommState(port_.Get(), &dcb));
  dcb.BaudRate = kRate;
  const os::BOOL set = os::SetCommState(port_.Get(), &dcb);
  os::DCB after{};
  after.DCBlength = sizeof after;
  ASSERT_TRUE(os::GetCommState(port_.Get(), &after));
  if (test::RunningUnderWine() && (!set || after.BaudRate != kRate)) {
    GTEST_SKIP() << "Wine falls back from a rate that is not a standard one";
  }
  EXPECT_TRUE(set) << os::GetLastError();
  EXPECT_EQ(after.BaudRate, kRate);
}

TEST_F(NativePortTest, TransmitEmptyComesOnlyOnceTheWriteHasEnded) {
  const std::string bulk(65536, 'x');
  ASSERT_TRUE(os::SetCommMask(port_.Get(), os::EV_TXEMPTY));
  Overlapped wait;
  os::DWORD mask = 0;
  StartWrite("BULK " + std::to_string(bulk.size()) + "\r\n" + bulk);
  if (!os::WaitCommEvent(port_.Get(), &mask, &wait.record)) {
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    ASSERT_TRUE(wait.Signalled(kPatienceMs)) << "no EV_TXEMPTY came";
  }
  // The write's record is completed from a callback of its own, a moment
  // after the kernel ended the write.
  const bool writeEnded = write_.Signalled(100);
  EXPECT_TRUE(EndOfWrite());
  EXPECT_NE(ReadUntilLine("GOT").find("GOT 65536"), std::string::npos);
  if (test::RunningUnderWine() && !writeEnded) {
    GTEST_SKIP() << "Wine reports EV_TXEMPTY once the pty has taken the bytes it could, before "
                    "the rest of the write";
  }
  EXPECT_TRUE(writeEnded);
}

// What a write that a real line keeps pending shows before and after a purge.
struct PurgedWrite {
  bool pendingAtFirst = false;
  os::DWORD outQueue = 0;  // while pending
  os::BOOL ended = os::FALSE;
  os::DWORD error = 0;  // when ended is FALSE
};

class PurgedWriteTest : public NativePortTest {
 protected:
  // At 300 baud the write lasts minutes on a real line: it is pending when
  // the purge comes. The far end is put back at the start of a line after.
  PurgedWrite WriteSlowlyThenPurge() {
    PurgedWrite seen;
    os::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(os::GetCommState(port_.Get(), &dcb));
    dcb.BaudRate = 300;
    EXPECT_TRUE(os::SetCommState(port_.Get(), &dcb));
    StartWrite(filler_);
    os::COMSTAT stat{};
    EXPECT_TRUE(os::ClearCommError(port_.Get(), nullptr, &stat));
    seen.pendingAtFirst = !write_.Signalled();
    seen.outQueue = stat.cbOutQue;
    EXPECT_TRUE(os::PurgeComm(port_.Get(), os::PURGE_TXABORT | os::PURGE_TXCLEAR));
    seen.ended = EndOfWrite();
    seen.error = os::GetLastError();
    Resync();
    return seen;
  }

  const std::string filler_ = std::string(8192, 'y');
};

TEST_F(PurgedWriteTest, PendingWriteIsInTheOutputQueue) {
  const PurgedWrite seen = WriteSlowlyThenPurge();
  if (test::RunningUnderWine() && (!seen.pendingAtFirst || seen.outQueue == 0)) {
    GTEST_SKIP() << "under Wine cbOutQue stays 0 (and a pseudo-terminal takes the write at once)";
  }
  ASSERT_TRUE(seen.pendingAtFirst) << "the write ended at once at 300 baud";
  EXPECT_GT(seen.outQueue, 0u);
}

TEST_F(PurgedWriteTest, PurgeAbortsAPendingWrite) {
  const PurgedWrite seen = WriteSlowlyThenPurge();
  if (test::RunningUnderWine() && (!seen.pendingAtFirst || seen.ended)) {
    GTEST_SKIP() << "under Wine a purge lets a pending write finish";
  }
  ASSERT_TRUE(seen.pendingAtFirst) << "the write ended at once at 300 baud";
  EXPECT_FALSE(seen.ended);
  EXPECT_EQ(seen.error, os::ERROR_OPERATION_ABORTED);
}

// A pending device-event wait ends when it is cancelled or the mask changes;
// Wine ends it on a new mask only, which the backend makes up for.
struct WaitEnding {
  const char* name;
  bool (*end)(os::HANDLE port, os::OVERLAPPED* wait);
  os::BOOL result;
  os::DWORD error;  // when result is FALSE
};

class DeviceEventWaitTest : public NativePortTest, public ::testing::WithParamInterface<WaitEnding> {};

TEST_P(DeviceEventWaitTest, EndsAndReportsHow) {
  // A modem line that nobody changes: the wait stays pending until ended.
  ASSERT_TRUE(os::SetCommMask(port_.Get(), os::EV_RING));
  Overlapped wait;
  os::DWORD mask = 0xFFFF;
  ASSERT_FALSE(os::WaitCommEvent(port_.Get(), &mask, &wait.record));
  ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  EXPECT_FALSE(wait.Signalled(50));
  ASSERT_TRUE(GetParam().end(port_.Get(), &wait.record));
  ASSERT_TRUE(wait.Signalled(kPatienceMs)) << "the wait did not end";
  os::DWORD transferred = 0;
  const os::BOOL result = os::GetOverlappedResult(port_.Get(), &wait.record, &transferred, os::FALSE);
  EXPECT_EQ(result, GetParam().result) << "error " << os::GetLastError();
  if (result) {
    EXPECT_EQ(mask, 0u);
  } else {
    EXPECT_EQ(os::GetLastError(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DeviceEventWaitTest,
    ::testing::Values(
        WaitEnding{"CancelIoEx",
                   [](os::HANDLE port, os::OVERLAPPED* wait) { return os::CancelIoEx(port, wait) != 0; },
                   os::FALSE, os::ERROR_OPERATION_ABORTED},
        WaitEnding{"CancelIo", [](os::HANDLE port, os::OVERLAPPED*) { return os::CancelIo(port) != 0; },
                   os::FALSE, os::ERROR_OPERATION_ABORTED},
        WaitEnding{"NewMask",
                   [](os::HANDLE port, os::OVERLAPPED*) { return os::SetCommMask(port, os::EV_RXCHAR) != 0; },
                   os::TRUE, 0}),
    [](const ::testing::TestParamInfo<WaitEnding>& ending) { return std::string(ending.param.name); });

}  // namespace
}  // namespace kep::test
