// Sending through a pseudo-terminal whose output queue drains like a UART's
// (the pty_uart shim, preloaded by the test's CTest entry): a write
// that fits the queue whole leaves output on its way that nothing announces
// when it has gone, so the transmit-empty report depends on the device
// looking again by itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "component_fixture.h"
#include "kep/os.h"
#include "pty_pair.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

constexpr int32_t kPort = 47;
constexpr uint32_t kChunk = 4096;
constexpr int kChunks = 16;
// The shim drains at the line's rate: 4 KiB in about 20 ms.
constexpr uint32_t kBaud = 2000000;

// Writes a probe, whose bytes the master then holds.
bool QueueDrainsLikeAUart(test::PtyPair& pty) {
  const std::string probe(1000, 'p');
  int queued = 0;
  const bool drains = write(pty.SlaveFd(), probe.data(), probe.size()) == static_cast<ssize_t>(probe.size()) &&
                      ioctl(pty.SlaveFd(), TIOCOUTQ, &queued) == 0 && queued > 0;
  return pty.ReadMaster(probe.size()).size() == probe.size() && drains;
}

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

class PtyUartDrainTest : public ::testing::Test {
 protected:
  PtyUartDrainTest() {
    setenv("KEP_COM_DEFAULTS", "0", 1);
    pty.MapToPort(kPort);
  }

  test::PtyPair pty;
};

// The communication thread waits with nothing to watch when the owner writes
// the next chunk; the chunk fits the queue, which then drains in silence.
TEST_F(PtyUartDrainTest, SendOfManyChunksThatEachFitTheQueueCompletes) {
  if (!QueueDrainsLikeAUart(pty)) GTEST_SKIP() << "pty_uart.so is not preloaded: run through ctest";
  TKepComPort port(nullptr);
  port.SetPort(kPort);
  port.SetTxBuffer(kChunk);
  port.SetBaudRate(kBaud);
  int progress = 0;
  bool sent = false;
  port.SetOnSendProgress([&](TObject*, int32_t) { ++progress; });
  port.SetOnDataSent([&](TObject*) { sent = true; });
  port.SetOpen(true);

  const std::string payload = Pattern(size_t{kChunk} * kChunks);
  std::string arrived;
  std::thread farEnd([&] { arrived = pty.ReadMaster(payload.size(), 20s); });
  port.Send(payload.data(), static_cast<int32_t>(payload.size()));
  const bool completed = PumpUntil([&] { return sent; }, 20s);
  farEnd.join();
  EXPECT_TRUE(completed) << progress << " of " << kChunks << " chunks reported sent";
  EXPECT_EQ(progress, kChunks);
  test::ExpectSameBytes(arrived, payload);
  port.SetOpen(false);
}

// The same at the boundary: a thread waits for EV_TXEMPTY before another
// writes; the write fits, and the report must still come once it has drained.
TEST_F(PtyUartDrainTest, TransmitEmptyComesForAWriteMadeWhileAnotherThreadWaits) {
  if (!QueueDrainsLikeAUart(pty)) GTEST_SKIP() << "pty_uart.so is not preloaded: run through ctest";
  const os::HANDLE device = os::CreateFileW(u"\\\\.\\COM47", os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                            os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, os::INVALID_HANDLE_VALUE);
  os::DCB dcb{};
  ASSERT_TRUE(os::GetCommState(device, &dcb));
  dcb.BaudRate = kBaud;
  ASSERT_TRUE(os::SetCommState(device, &dcb));
  ASSERT_TRUE(os::SetCommMask(device, os::EV_TXEMPTY));
  os::OVERLAPPED waitRecord{};
  waitRecord.hEvent = os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr);
  os::OVERLAPPED writeRecord{};
  writeRecord.hEvent = os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr);
  const std::string chunk = Pattern(kChunk);

  for (int round = 0; round < 4; ++round) {
    os::DWORD events = 0;
    ASSERT_FALSE(os::WaitCommEvent(device, &events, &waitRecord));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    std::atomic<os::DWORD> result{0};
    std::thread waiter([&] { result = os::WaitForSingleObject(waitRecord.hEvent, 5000); });
    // Until the waiter sleeps in its poll with nothing to look for.
    std::this_thread::sleep_for(20ms);
    os::DWORD written = 0;
    if (!os::WriteFile(device, chunk.data(), kChunk, &written, &writeRecord)) {
      ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    }
    waiter.join();
    EXPECT_EQ(result.load(), os::WAIT_OBJECT_0) << "round " << round;
    EXPECT_TRUE(os::GetOverlappedResult(device, &waitRecord, &written, os::TRUE));
    EXPECT_EQ(events, os::EV_TXEMPTY);
    EXPECT_EQ(pty.ReadMaster(kChunk).size(), kChunk);
  }
  os::CloseHandle(device);
  os::CloseHandle(waitRecord.hEvent);
  os::CloseHandle(writeRecord.hEvent);
}

}  // namespace
}  // namespace kep
