// The component on a real terminal: a pseudo-terminal's slave is the port,
// its master the far end. Settings are read back from the slave's termios.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "cpu_time.h"
#include "kep/os.h"
#include "pty_pair.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::KepErrorOf;
using test::ProcessCpuTime;
using test::PumpUntil;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the run a lot, so the large send test uses this to shrink its payload from
// 32 MiB to 2 MiB.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The nested #if keeps a preprocessor without __has_feature from having to parse a call to it.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Gives each test its own pseudo-terminal pair and a component pointed at it but still closed, so
// a test chooses what to set before opening.
class PtySettingsTest : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 40;

  PtySettingsTest() {
    // The members already exist when this body runs, so the variable is in place before the first
    // open but not before the component's construction.
    setenv("KEP_COM_DEFAULTS", "0", 1);
    pty.MapToPort(kPort);
    port.SetPort(kPort);
  }

  // The line as the terminal has it now.
  termios2 Line() const {
    // Zeroed because a failed EXPECT does not return: the callers then compare zeros, not garbage.
    // termios2 is needed for the numeric rate in c_ospeed.
    termios2 line{};
    EXPECT_EQ(ioctl(pty.SlaveFd(), TCGETS2, &line), 0);
    return line;
  }

  test::PtyPair pty;
  TKepComPort port{nullptr};  // closed before the pair goes
};

// Pairs a change made on the component with a check on the termios read back. The same pair must
// hold whether the change comes before or after opening.
struct LineCase {
  const char* name;
  std::function<void(TKepComPort&)> change;
  std::function<void(const termios2&)> check;
};

// Data bits and parity are left out: a pseudo-terminal keeps CS8 and clears
// PARENB whatever it is told.
std::vector<LineCase> LineCases() {
  return {
      {"standard rate",
       [](TKepComPort& p) { p.SetBaudRate(115200); },
       [](const termios2& t) {
         EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
         EXPECT_EQ(t.c_ospeed, 115200u);
       }},
      {"non-standard rate",
       [](TKepComPort& p) { p.SetBaudRate(250000); },
       [](const termios2& t) {
         // BOTHER means the rate has no B constant and c_ospeed alone carries it.
         EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
         EXPECT_EQ(t.c_ospeed, 250000u);
       }},
      {"two stop bits",
       [](TKepComPort& p) { p.SetStopBits(sbTwo); },
       [](const termios2& t) { EXPECT_NE(t.c_cflag & CSTOPB, 0u); }},
      {"RTS/CTS handshake",
       [](TKepComPort& p) {
         // termios has one CRTSCTS bit for both directions, so both halves of the handshake are
         // requested.
         p.FlowCtrl()->SetTxCtsFlow(true);
         p.FlowCtrl()->SetRxRtsControl(rtsHandshake);
       },
       [](const termios2& t) { EXPECT_NE(t.c_cflag & CRTSCTS, 0u); }},
      {"XON/XOFF",
       [](TKepComPort& p) { p.FlowCtrl()->SetXonOff(true); },
       [](const termios2& t) {
         EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
       }},
  };
}

TEST_F(PtySettingsTest, DefaultsReachTheTerminalAtOpen) {
  port.SetOpen(true);
  const termios2 line = Line();
  EXPECT_EQ(line.c_ospeed, 9600u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(PtySettingsTest, SettingsReachTheTerminalAtOpenAndLive) {
  for (const bool live : {false, true}) {
    for (const LineCase& c : LineCases()) {
      SCOPED_TRACE(std::string(c.name) + (live ? ", live" : ", at open"));
      // A new component per run keeps one case's settings out of the next, and its destruction at
      // the end of the iteration frees the port for the following open.
      TKepComPort fresh(nullptr);
      fresh.SetPort(kPort);
      if (live) fresh.SetOpen(true);
      c.change(fresh);
      if (!live) fresh.SetOpen(true);
      c.check(Line());
    }
  }
}

// A pseudo-terminal has no modem lines: flow control on them, asked of the
// open port, is refused as an error and leaves every setting as it was.
TEST_F(PtySettingsTest, FlowControlThePtyCannotDoIsRefusedLive) {
  port.SetOpen(true);
  // Compared after each refusal, so a partly applied change shows up at the case that made it.
  const int32_t flags = port.FlowCtrl()->Flags();
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"TxDsrFlow", [&] { port.FlowCtrl()->SetTxDsrFlow(true); }},
      {"dtrHandshake", [&] { port.FlowCtrl()->SetRxDtrControl(dtrHandshake); }},
      {"rtsToggle", [&] { port.FlowCtrl()->SetRxRtsControl(rtsToggle); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::KepErrorOf(c.change), "Invalid value");
    EXPECT_EQ(port.FlowCtrl()->Flags(), flags);
  }
  EXPECT_FALSE(port.FlowCtrl()->TxDsrFlow());
  EXPECT_EQ(port.FlowCtrl()->RxDtrControl(), dtrEnable);
  EXPECT_EQ(port.FlowCtrl()->RxRtsControl(), rtsEnable);
  // What the device can do still goes through.
  port.FlowCtrl()->SetTxCtsFlow(true);
  EXPECT_TRUE(port.FlowCtrl()->TxCtsFlow());
}

TEST_F(PtySettingsTest, SecondComponentCannotOpenThePortInUse) {
  port.SetOpen(true);
  TKepComPort second(nullptr);
  second.SetPort(kPort);
  EXPECT_EQ(KepErrorOf([&] { second.SetOpen(true); }),
            "Cannot open port '\\\\.\\COM40' (" + pty.SlavePath() + "): in use by another handle of this process");
  EXPECT_FALSE(second.Open());
  EXPECT_TRUE(port.Open());
  // The component that was refused is used again, which shows that a failed open leaves it usable
  // once the port is free.
  port.SetOpen(false);
  second.SetOpen(true);
  EXPECT_TRUE(second.Open());
}

TEST_F(PtySettingsTest, FarEndHangingUpReportsAnIoErrorOnceAndTheComponentIdles) {
  std::vector<uint32_t> errors;
  port.SetOnError([&](TObject*, uint32_t error) { errors.push_back(error); });
  port.SetOpen(true);
  pty.HangUp();
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }));
  // A thread that kept retrying the dead line would burn a core meanwhile.
  const auto cpuBefore = ProcessCpuTime();
  test::PumpFor(200ms);
  // A spinning thread would use about 200 ms of CPU time during the pump.
  EXPECT_LT(ProcessCpuTime() - cpuBefore, 100ms);
  // Comparing the whole vector also catches a second report made during the pump.
  EXPECT_EQ(errors, std::vector<uint32_t>{os::CE_IOE});
  port.SetOpen(false);
  EXPECT_FALSE(port.Open());
}

TEST_F(PtySettingsTest, LargeSendArrivesWholeWithMatchingProgress) {
  const size_t size = kThreadSanitizer ? (2u << 20) : (32u << 20);
  std::string data(size, '\0');
  // The quotient shifts the pattern so that a lost or repeated block is noticed: bytes 0 and 256
  // are both 0, but byte 8192 is 1.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 8191) % 256);
  std::vector<int32_t> progress;
  int sent = 0;
  port.SetOnSendProgress([&](TObject*, int32_t count) { progress.push_back(count); });
  port.SetOnDataSent([&](TObject*) { ++sent; });
  port.SetOpen(true);

  std::string received;
  // The master must be drained while this thread pumps, since the payload far exceeds what a
  // terminal buffers.
  std::thread farEnd([&] { received = pty.ReadMaster(size, 60s); });
  EXPECT_EQ(port.Send(data.data(), static_cast<int32_t>(size)), size);
  // Not an ASSERT: returning before the join would destroy a joinable thread and terminate the
  // process.
  EXPECT_TRUE(PumpUntil([&] { return sent > 0; }, 60s));
  farEnd.join();
  test::ExpectSameBytes(received, data);
  // Each progress count is an increment, not a running total, so the counts must add up to the
  // size.
  EXPECT_EQ(std::accumulate(progress.begin(), progress.end(), int64_t{0}),
            static_cast<int64_t>(size));
  // Leaves time for a wrongly repeated OnDataSent to arrive before the count is checked.
  test::PumpFor(20ms);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace kep
