// Flow control that Linux leaves to the tty backend (DSR flow, DTR
// handshake, XOFF with fTXContinueOnXoff off, RTS toggle), on a
// pseudo-terminal that the pty_uart shim, preloaded by the test's CTest
// entry, gives modem lines and a UART's output queue.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kep/os.h"
#include "os_handles.h"
#include "pty_pair.h"

namespace kep::os {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kPort = 48;
constexpr DWORD kXoffHold = 0x08;
constexpr DWORD kDsrHold = 0x02;
constexpr DWORD kXoffSent = 0x10;
constexpr DWORD kQueue = 65536;  // the smallest input queue of the tty backend
constexpr WORD kXoffLim = 1000;
constexpr WORD kXonLim = 500;

using SetInputs = int (*)(int fd, int lines);
using GetOutputs = int (*)(int fd);

class PtyUartFlowTest : public ::testing::Test {
 protected:
  PtyUartFlowTest()
      : setInputs_(reinterpret_cast<SetInputs>(dlsym(RTLD_DEFAULT, "pty_uart_set_inputs"))),
        outputs_(reinterpret_cast<GetOutputs>(dlsym(RTLD_DEFAULT, "pty_uart_outputs"))) {
    setenv("KEP_COM_DEFAULTS", "0", 1);
    pty_.MapToPort(kPort);
  }

  void SetUp() override {
    if (!setInputs_ || !outputs_) GTEST_SKIP() << "pty_uart.so is not preloaded: run through ctest";
  }

  // Gives the line modem inputs, then opens the port with the DCB changed.
  void Open(int inputs, const std::function<void(DCB&)>& change) {
    ASSERT_EQ(setInputs_(pty_.SlaveFd(), inputs), 0);
    port_ = test::Handle(test::OpenPort(kPort, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(port_.Valid()) << GetLastError();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
    dcb.BaudRate = 2000000;
    dcb.XonLim = kXonLim;
    dcb.XoffLim = kXoffLim;
    change(dcb);
    ASSERT_TRUE(SetCommState(port_.Get(), &dcb)) << GetLastError();
    ASSERT_TRUE(SetupComm(port_.Get(), kQueue, kQueue));
  }

  COMSTAT Status() {
    COMSTAT stat{};
    EXPECT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
    return stat;
  }

  // Polls the device until Condition holds or a few seconds have passed.
  bool Await(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Status();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The far end sends until the input queue is within XoffLim of full.
  void FillInputQueue() {
    const std::string bytes(kQueue - kXoffLim + 1, 'i');
    std::thread farEnd([&] { EXPECT_TRUE(pty_.WriteMaster(bytes)); });
    const bool filled = Await([&] { return Status().cbInQue == bytes.size(); });
    farEnd.join();
    ASSERT_TRUE(filled) << Status().cbInQue;
  }

  // Reads the input queue down to XonLim bytes.
  void DrainInputQueue() {
    std::string bytes(Status().cbInQue - kXonLim, '\0');
    test::Overlapped read;
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(port_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, &read.record));
    Status();
  }

  int Outputs() { return outputs_(pty_.SlaveFd()); }

  const SetInputs setInputs_;
  const GetOutputs outputs_;
  test::PtyPair pty_;
  test::Overlapped write_;
  test::Handle port_;
};

TEST_F(PtyUartFlowTest, OutputWaitsWhileDsrIsOffWithDsrFlow) {
  ASSERT_NO_FATAL_FAILURE(Open(TIOCM_CTS | TIOCM_CD, [](DCB& d) { d.Flags |= DCB_fOutxDsrFlow; }));
  const std::string bytes(100, 'd');
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_.Get(), bytes.data(), 100, &written, &write_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  const COMSTAT held = Status();
  EXPECT_EQ(held.Flags, kDsrHold);
  EXPECT_EQ(held.cbOutQue, 100u);
  EXPECT_EQ(pty_.ReadMasterFor(100ms), "");
  ASSERT_EQ(setInputs_(pty_.SlaveFd(), TIOCM_CTS | TIOCM_DSR | TIOCM_CD), 0);
  // Nothing but the wait for the write's event looks at the device now.
  ASSERT_EQ(WaitForSingleObject(write_.record.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(port_.Get(), &write_.record, &written, FALSE));
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(pty_.ReadMaster(100), bytes);
  EXPECT_EQ(Status().Flags, 0u);
}

TEST_F(PtyUartFlowTest, DtrHandshakeHoldsTheFarEndFromXoffLimToXonLim) {
  ASSERT_NO_FATAL_FAILURE(Open(TIOCM_CTS | TIOCM_DSR, [](DCB& d) {
    d.Flags = (d.Flags & ~DCB_fDtrControlMask) | (DTR_CONTROL_HANDSHAKE << DCB_fDtrControlShift);
  }));
  EXPECT_EQ(Outputs() & TIOCM_DTR, TIOCM_DTR);
  ASSERT_NO_FATAL_FAILURE(FillInputQueue());
  EXPECT_EQ(Outputs() & TIOCM_DTR, 0);
  ASSERT_NO_FATAL_FAILURE(DrainInputQueue());
  EXPECT_EQ(Outputs() & TIOCM_DTR, TIOCM_DTR);
  EXPECT_FALSE(EscapeCommFunction(port_.Get(), CLRDTR)) << "the line is the driver's";
}

// With fInX the backend sends XOFF at XoffLim and XON at XonLim; without
// fTXContinueOnXoff its own output waits in between.
TEST_F(PtyUartFlowTest, XoffSentAtXoffLimHoldsOutputUnlessTxContinueOnXoff) {
  for (const bool continueOnXoff : {false, true}) {
    SCOPED_TRACE(continueOnXoff ? "TxContinueXoff" : "no TxContinueXoff");
    ASSERT_NO_FATAL_FAILURE(Open(TIOCM_CTS | TIOCM_DSR, [&](DCB& d) {
      d.Flags |= DCB_fInX;
      if (continueOnXoff) d.Flags |= DCB_fTXContinueOnXoff;
    }));
    ASSERT_NO_FATAL_FAILURE(FillInputQueue());
    EXPECT_EQ(pty_.ReadMaster(1), "\x13");
    DWORD written = 0;
    const BOOL sentAtOnce = WriteFile(port_.Get(), "out", 3, &written, &write_.record);
    EXPECT_EQ(sentAtOnce != FALSE, continueOnXoff);
    EXPECT_EQ(Status().Flags, continueOnXoff ? 0u : kXoffSent);
    if (continueOnXoff) {
      EXPECT_EQ(pty_.ReadMaster(3), "out");
    }
    ASSERT_NO_FATAL_FAILURE(DrainInputQueue());
    EXPECT_EQ(pty_.ReadMaster(continueOnXoff ? 1 : 4), continueOnXoff ? "\x11" : "\x11out");
    port_ = test::Handle();
  }
}

// Closing does not leave the line as the flow control held it: output that
// waited goes on for the next opener, and a far end held by XOFF hears XON.
TEST_F(PtyUartFlowTest, ClosingWhileHeldReleasesTheLine) {
  ASSERT_NO_FATAL_FAILURE(Open(TIOCM_CTS | TIOCM_DSR, [](DCB& d) { d.Flags |= DCB_fInX; }));
  ASSERT_NO_FATAL_FAILURE(FillInputQueue());
  EXPECT_EQ(pty_.ReadMaster(1), "\x13");
  DWORD written = 0;
  (void)WriteFile(port_.Get(), "out", 3, &written, &write_.record);  // waits for the XON
  port_ = test::Handle();
  EXPECT_EQ(pty_.ReadMaster(1), "\x11");
  EXPECT_EQ(write(pty_.SlaveFd(), "next", 4), 4);
  EXPECT_EQ(pty_.ReadMaster(4), "next") << "output is not left stopped";
}

TEST_F(PtyUartFlowTest, RtsToggleRaisesRtsForEachWriteUntilTheTransmitterIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(Open(TIOCM_CTS | TIOCM_DSR, [](DCB& d) {
    d.Flags = (d.Flags & ~DCB_fRtsControlMask) | (RTS_CONTROL_TOGGLE << DCB_fRtsControlShift);
  }));
  EXPECT_EQ(Outputs() & TIOCM_RTS, 0) << "idle";
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_TXEMPTY));
  for (int round = 0; round < 3; ++round) {
    const std::string chunk(4096, 'r');
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port_.Get(), chunk.data(), 4096, &written, &write_.record));
    EXPECT_EQ(Outputs() & TIOCM_RTS, TIOCM_RTS) << "sending, round " << round;
    test::Overlapped wait;
    DWORD events = 0;
    if (!WaitCommEvent(port_.Get(), &events, &wait.record)) {
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      ASSERT_EQ(WaitForSingleObject(wait.record.hEvent, 5000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(events, EV_TXEMPTY);
    EXPECT_EQ(Outputs() & TIOCM_RTS, 0) << "sent, round " << round;
    EXPECT_EQ(pty_.ReadMaster(4096).size(), 4096u);
  }
}

}  // namespace
}  // namespace kep::os
