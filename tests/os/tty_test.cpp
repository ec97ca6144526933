// What is particular to the tty backend, seen on pseudo-terminals: settings
// in the line's own termios, exclusive opening, refused paths, arrivals as
// edges, long and held writes, hang-up; and the pure parts it is built from
// (the line-event diff, the interruptible wait thread). The semantics every
// backend shares are in the contract suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "hand_over_window.h"
#include "kep/os.h"
#include "kep/unique_fd.h"
#include "os_handles.h"
#include "pty_pair.h"
#include "tty_line_events.h"
#include "tty_termios.h"
#include "tty_termios2.h"
#include "tty_wait_thread.h"

namespace kep::os {
namespace {

using namespace std::chrono_literals;
using test::Handle;
using test::kPatienceMs;
using test::kSentinel;
using test::ProcessCpuTime;
using test::Overlapped;
using test::PtyPair;

constexpr int32_t kPort = 71;

// A window for checks that something does not happen (keep it short).
constexpr DWORD kQuietMs = 100;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 11));
  return bytes;
}


class TtyTest : public ::testing::Test {
 protected:
  TtyTest() { pty_.MapToPort(kPort); }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(FILE_FLAG_OVERLAPPED)); }

  void Open(DWORD flags) {
    port_ = Handle(test::OpenPort(kPort, flags));
    ASSERT_TRUE(port_.Valid()) << "CreateFileW failed with " << GetLastError();
  }

  void ChangeState(const std::function<void(DCB&)>& change) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
    change(dcb);
    ASSERT_TRUE(SetCommState(port_.Get(), &dcb)) << GetLastError();
  }

  termios Line() const {
    termios line{};
    EXPECT_EQ(tcgetattr(pty_.SlaveFd(), &line), 0);
    return line;
  }

  // Arms wait_ for `mask`; it must pend.
  void ArmPendingWait(DWORD mask) {
    ASSERT_TRUE(SetCommMask(port_.Get(), mask));
    waitMask_ = kSentinel;
    ASSERT_FALSE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  DWORD InQueue() {
    COMSTAT stat{};
    EXPECT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
    return stat.cbInQue;
  }

  // Waits until the input queue holds n bytes (the far end's bytes reach the
  // slave through a kernel work queue, a little later than they were written).
  void AwaitInput(DWORD n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (InQueue() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(InQueue(), n);
  }

  PtyPair pty_;
  // Requests of a test live here, before port_, so that closing the port in
  // a failed test completes them while they still exist.
  Overlapped wait_;
  DWORD waitMask_ = 0;
  Overlapped io_;
  char buffer_[64] = {};
  Handle port_;
};

// ---- settings on the line ----------------------------------------------------

TEST_F(TtyTest, OpeningMakesTheLineRaw) {
  port_.Reset();
  termios cooked = Line();
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_cc[VMIN] = 1;
  ASSERT_EQ(tcsetattr(pty_.SlaveFd(), TCSANOW, &cooked), 0);
  ASSERT_NO_FATAL_FAILURE(Open(FILE_FLAG_OVERLAPPED));
  const termios line = Line();
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(line.c_iflag & ICRNL, 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(line.c_cc[VMIN], 0);
  EXPECT_EQ(line.c_cc[VTIME], 0);
  // Bytes pass unchanged both ways.
  ASSERT_TRUE(pty_.WriteMaster("a\rb\n"));
  ASSERT_NO_FATAL_FAILURE(AwaitInput(4));
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(port_.Get(), buffer_, 4, &got, &io_.record));
  EXPECT_EQ(std::string(buffer_, got), "a\rb\n");
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_.Get(), "c\n", 2, &written, &io_.record));
  EXPECT_EQ(pty_.ReadMaster(2), "c\n");
}

TEST_F(TtyTest, LineSettingsReachTheTerminal) {
  const struct {
    const char* what;
    std::function<void(DCB&)> change;
    std::function<void(const termios&, uint32_t baud)> check;
  } cases[] = {
      {"standard rate", [](DCB& d) { d.BaudRate = 19200; },
       [](const termios& t, uint32_t baud) {
         EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
         EXPECT_EQ(cfgetispeed(&t), speed_t{B19200});
         EXPECT_EQ(baud, 19200u);
       }},
      {"non-standard rate", [](DCB& d) { d.BaudRate = 250000; },
       [](const termios&, uint32_t baud) { EXPECT_EQ(baud, 250000u); }},
      {"back to a standard rate", [](DCB& d) { d.BaudRate = 115200; },
       [](const termios& t, uint32_t baud) {
         EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});
         EXPECT_EQ(baud, 115200u);
       }},
      {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; },
       [](const termios& t, uint32_t) { EXPECT_TRUE(t.c_cflag & CSTOPB); }},
      {"one stop bit", [](DCB& d) { d.StopBits = ONESTOPBIT; },
       [](const termios& t, uint32_t) { EXPECT_FALSE(t.c_cflag & CSTOPB); }},
      {"CTS/RTS handshake",
       [](DCB& d) {
         d.Flags = (d.Flags & ~DCB_fRtsControlMask) | DCB_fOutxCtsFlow |
                   (RTS_CONTROL_HANDSHAKE << DCB_fRtsControlShift);
       },
       [](const termios& t, uint32_t) { EXPECT_TRUE(t.c_cflag & CRTSCTS); }},
      {"no handshake",
       [](DCB& d) {
         d.Flags = (d.Flags & ~(DCB_fRtsControlMask | DCB_fOutxCtsFlow)) |
                   (RTS_CONTROL_ENABLE << DCB_fRtsControlShift);
       },
       [](const termios& t, uint32_t) { EXPECT_FALSE(t.c_cflag & CRTSCTS); }},
      {"XON/XOFF both ways",
       [](DCB& d) {
         d.Flags |= DCB_fOutX | DCB_fInX;
         d.XonChar = 0x05;
         d.XoffChar = 0x06;
       },
       [](const termios& t, uint32_t) {
         EXPECT_TRUE(t.c_iflag & IXON);
         EXPECT_TRUE(t.c_iflag & IXOFF);
         EXPECT_EQ(t.c_cc[VSTART], 0x05);
         EXPECT_EQ(t.c_cc[VSTOP], 0x06);
       }},
      {"XON/XOFF off", [](DCB& d) { d.Flags &= ~(DCB_fOutX | DCB_fInX); },
       [](const termios& t, uint32_t) { EXPECT_FALSE(t.c_iflag & (IXON | IXOFF)); }},
      {"DTR disabled", [](DCB& d) { d.Flags &= ~DCB_fDtrControlMask; },
       [](const termios& t, uint32_t) { EXPECT_FALSE(t.c_cflag & HUPCL); }},
      {"DTR enabled", [](DCB& d) { d.Flags |= DTR_CONTROL_ENABLE << DCB_fDtrControlShift; },
       [](const termios& t, uint32_t) { EXPECT_TRUE(t.c_cflag & HUPCL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DCB before{};
    ASSERT_TRUE(GetCommState(port_.Get(), &before));
    ASSERT_NO_FATAL_FAILURE(ChangeState(c.change));
    detail::Termios2 exact{};
    ASSERT_TRUE(detail::GetTermios2(pty_.SlaveFd(), exact));
    EXPECT_EQ(exact.ispeed, exact.ospeed);
    c.check(Line(), exact.ospeed);
    // The DCB reads back as written.
    DCB expected = before;
    c.change(expected);
    DCB now{};
    ASSERT_TRUE(GetCommState(port_.Get(), &now));
    EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0);
  }
}

// A pseudo-terminal keeps 8 data bits and no parity; the DCB still reads
// back as written, so a read-modify-write of another member keeps them.
TEST_F(TtyTest, SettingsTheDriverDropsReadBackAsWritten) {
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) {
    d.ByteSize = 7;
    d.Parity = SPACEPARITY;
  }));
  EXPECT_EQ(Line().c_cflag & CSIZE, tcflag_t{CS8});
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) { d.BaudRate = 38400; }));
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, SPACEPARITY);
  EXPECT_EQ(dcb.BaudRate, 38400u);
}

// Why the pseudo-terminal's 8 data bits are no refusal: it is known for one.
TEST_F(TtyTest, APseudoTerminalIsKnownForOne) {
  EXPECT_TRUE(detail::IsPseudoTerminal(pty_.SlaveFd()));
  const UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(detail::IsPseudoTerminal(null.Get()));
}

TEST_F(TtyTest, ChangesMadeBehindTheHandleAreReadBack) {
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) {
    d.XonLim = 77;
    d.EvtChar = '#';
  }));
  termios line = Line();
  cfsetspeed(&line, B2400);
  line.c_cflag |= CSTOPB;
  line.c_iflag |= IXON;
  ASSERT_EQ(tcsetattr(pty_.SlaveFd(), TCSANOW, &line), 0);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
  EXPECT_EQ(dcb.BaudRate, 2400u);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_TRUE(dcb.Flags & DCB_fOutX);
  EXPECT_EQ(dcb.XonLim, 77);
  EXPECT_EQ(dcb.EvtChar, '#');
}

// ---- opening -------------------------------------------------------------------

TEST_F(TtyTest, OpenIsExclusiveAndLockedUntilClosed) {
  SetLastError(0);
  EXPECT_EQ(test::OpenPort(kPort), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The line is locked against other openers, and held exclusively.
  UniqueFd other(open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (other.Valid()) {  // root passes TIOCEXCL
    EXPECT_NE(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    other.Reset();
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  int exclusive = 0;
  ASSERT_EQ(ioctl(pty_.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  // Closing gives everything back before CloseHandle returns.
  port_.Reset();
  ASSERT_EQ(ioctl(pty_.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  other = UniqueFd(open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(other.Valid());
  EXPECT_EQ(flock(other.Get(), LOCK_EX | LOCK_NB), 0);

  // A lock held elsewhere keeps the port closed.
  SetLastError(0);
  EXPECT_EQ(test::OpenPort(kPort), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  other.Reset();
  ASSERT_NO_FATAL_FAILURE(Open(FILE_FLAG_OVERLAPPED));
}

TEST(TtyOpen, PathsThatAreNoTerminalAreRefused) {
  char directory[] = "/tmp/kep-tty-test-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/file";
  UniqueFd created(open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(created.Valid());
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {std::string(directory) + "/missing", ERROR_FILE_NOT_FOUND},
      {file, ERROR_INVALID_FUNCTION},
      {directory, ERROR_INVALID_FUNCTION},
      {"/dev/null", ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    SetPortPath(kPort, c.path);
    SetLastError(0);
    EXPECT_EQ(test::OpenPort(kPort), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  SetPortPath(kPort, "");
  unlink(file.c_str());
  rmdir(directory);
}

// ---- what a pseudo-terminal cannot do -------------------------------------------

TEST_F(TtyTest, ThingsWithoutLinesFailExplicitly) {
  DWORD status = kSentinel;
  ASSERT_TRUE(GetCommModemStatus(port_.Get(), &status));
  EXPECT_EQ(status, 0u);
  const struct {
    DWORD func;
    DWORD error;  // ERROR_SUCCESS: it works
  } cases[] = {
      {SETDTR, ERROR_INVALID_FUNCTION}, {CLRRTS, ERROR_INVALID_FUNCTION}, {SETBREAK, ERROR_NOT_SUPPORTED},
      {CLRBREAK, ERROR_NOT_SUPPORTED},  {RESETDEV, ERROR_SUCCESS},        {SETXOFF, ERROR_SUCCESS},
      {SETXON, ERROR_SUCCESS},          {0, ERROR_INVALID_PARAMETER},     {10, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(EscapeCommFunction(port_.Get(), c.func), c.error == ERROR_SUCCESS) << c.func;
    EXPECT_EQ(GetLastError(), c.error == ERROR_SUCCESS ? kSentinel : c.error) << c.func;
  }
  // A line that handshaking drives is not the caller's.
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) {
    d.Flags = (d.Flags & ~DCB_fRtsControlMask) | (RTS_CONTROL_HANDSHAKE << DCB_fRtsControlShift);
  }));
  EXPECT_FALSE(EscapeCommFunction(port_.Get(), SETRTS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Flow control on lines that are not there is refused, not left undone.
  const DWORD needLines[] = {DCB_fOutxDsrFlow, DTR_CONTROL_HANDSHAKE << DCB_fDtrControlShift,
                             RTS_CONTROL_TOGGLE << DCB_fRtsControlShift};
  for (const DWORD flags : needLines) {
    DCB before{};
    ASSERT_TRUE(GetCommState(port_.Get(), &before));
    DCB dcb = before;
    dcb.Flags = (dcb.Flags & ~(DCB_fDtrControlMask | DCB_fRtsControlMask)) | flags;
    EXPECT_FALSE(SetCommState(port_.Get(), &dcb)) << flags;
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << flags;
    DCB after{};
    ASSERT_TRUE(GetCommState(port_.Get(), &after));
    EXPECT_EQ(after.Flags, before.Flags) << flags;
  }

  // A wait for events that never come here is refused, not left to hang.
  EXPECT_FALSE(SetCommMask(port_.Get(), EV_CTS | EV_DSR));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR | EV_CTS | EV_DSR));
  EXPECT_FALSE(SetCommMask(port_.Get(), 0x2000));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- arrivals -------------------------------------------------------------------

TEST_F(TtyTest, OnlyNewArrivalsAreEvents) {
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR));
  ASSERT_TRUE(pty_.WriteMaster("abc"));
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  EXPECT_EQ(waitMask_, EV_RXCHAR);

  // The bytes stay unread. Neither they nor a termios change, which wakes
  // the line's readers, make a new event.
  ASSERT_FALSE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) { d.BaudRate = 57600; }));
  // Waiting polls the line; unread bytes must not keep it busy.
  const auto before = ProcessCpuTime();
  EXPECT_FALSE(wait_.Signalled(kQuietMs));
  EXPECT_LT(ProcessCpuTime() - before, 40ms);
  EXPECT_EQ(InQueue(), 3u);

  ASSERT_TRUE(pty_.WriteMaster("d"));
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  EXPECT_EQ(waitMask_, EV_RXCHAR);
  ASSERT_NO_FATAL_FAILURE(AwaitInput(4));

  // Arrivals while no wait is armed are kept for the next one.
  ASSERT_TRUE(pty_.WriteMaster("e"));
  ASSERT_NO_FATAL_FAILURE(AwaitInput(5));
  EXPECT_TRUE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
  EXPECT_EQ(waitMask_, EV_RXCHAR);
}

TEST_F(TtyTest, BytesQueuedBeforeTheOpenAreAnArrival) {
  port_.Reset();
  ASSERT_TRUE(pty_.WriteMaster("early"));
  ASSERT_NO_FATAL_FAILURE(Open(FILE_FLAG_OVERLAPPED));
  ASSERT_NO_FATAL_FAILURE(ChangeState([](DCB& d) { d.BaudRate = 115200; }));
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR | EV_TXEMPTY));
  const bool atOnce = WaitCommEvent(port_.Get(), &waitMask_, &wait_.record);
  if (!atOnce) {
    // The far end's bytes may still be on their way through the kernel.
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  }
  EXPECT_EQ(waitMask_, EV_RXCHAR);
  ASSERT_NO_FATAL_FAILURE(AwaitInput(5));
}

// The count of queued input follows reads, also of bytes that no look at the
// device had seen arrive yet: a read takes the device's queue first, then
// what is still in the kernel.
TEST_F(TtyTest, InputCountFollowsReadsAndArrivals) {
  ASSERT_TRUE(pty_.WriteMaster("abcd"));
  ASSERT_NO_FATAL_FAILURE(AwaitInput(4));
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(port_.Get(), buffer_, 3, &got, &io_.record));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(InQueue(), 1u);

  // Waits on the pair's own descriptor of the line, which leaves the port's
  // view of it alone: the kernel holds the four new bytes, the port's queue
  // the one left.
  ASSERT_TRUE(pty_.WriteMaster("efgh"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  int lineQueue = 0;
  while (ioctl(pty_.SlaveFd(), FIONREAD, &lineQueue) == 0 && lineQueue < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lineQueue, 4);
  ASSERT_TRUE(ReadFile(port_.Get(), buffer_, 4, &got, &io_.record));
  EXPECT_EQ(std::string(buffer_, got), "defg");
  EXPECT_EQ(InQueue(), 1u);
  ASSERT_TRUE(ReadFile(port_.Get(), buffer_, 1, &got, &io_.record));
  EXPECT_EQ(InQueue(), 0u);
}

TEST_F(TtyTest, ReadOfMoreThanIsQueuedPendsForTheRest) {
  ASSERT_TRUE(pty_.WriteMaster("0123"));
  ASSERT_NO_FATAL_FAILURE(AwaitInput(4));
  DWORD got = kSentinel;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 10, &got, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(InQueue(), 0u);  // the four are in the caller's buffer already
  // The rest comes in pieces; the read ends once all ten are there.
  ASSERT_TRUE(pty_.WriteMaster("45"));
  EXPECT_FALSE(io_.Signalled(kQuietMs));
  ASSERT_TRUE(pty_.WriteMaster("6789xy"));
  ASSERT_TRUE(io_.Signalled(kPatienceMs));
  ASSERT_TRUE(GetOverlappedResult(port_.Get(), &io_.record, &got, FALSE));
  EXPECT_EQ(std::string(buffer_, got), "0123456789");
  ASSERT_NO_FATAL_FAILURE(AwaitInput(2));
}

// The device's input queue, as SetupComm sizes it (64 KiB at the least),
// holds more than the terminal layer (4095 bytes): one event can report it
// all. A queue that runs full holds the far end back, and reading makes room
// for what the kernel kept, which is a new arrival; nothing is lost or
// reordered. Also on a port that never waits: a read takes the bytes the
// kernel kept behind the queue.
TEST_F(TtyTest, InputQueueTakesWhatSetupCommAsksAndHoldsTheFarEndBack) {
  constexpr DWORD kLeastQueue = 64 << 10;
  struct Case {
    DWORD queue;
    size_t sent;
    bool waits;  // reads after each event, like the communication thread
  };
  for (const Case c :
       {Case{1 << 20, 300000, false}, Case{4096, 400000, true}, Case{4096, 200000, false}}) {
    SCOPED_TRACE("queue " + std::to_string(c.queue) + ", " + std::to_string(c.sent) + " bytes");
    port_.Reset();
    ASSERT_NO_FATAL_FAILURE(Open(FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(SetupComm(port_.Get(), c.queue, 4096));
    ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR));
    const std::string data = Pattern(c.sent);
    std::thread writer([&] { EXPECT_TRUE(pty_.WriteMaster(data, 30s)); });
    std::string received;
    DWORD mostQueued = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
      if (c.waits) {
        const bool atOnce = WaitCommEvent(port_.Get(), &waitMask_, &wait_.record);
        ASSERT_TRUE(atOnce || GetLastError() == ERROR_IO_PENDING);
        ASSERT_TRUE(wait_.Signalled(kPatienceMs)) << received.size() << " bytes came";
      } else if (std::max(c.queue, kLeastQueue) > c.sent) {
        ASSERT_NO_FATAL_FAILURE(AwaitInput(static_cast<DWORD>(c.sent)));
      } else {
        std::this_thread::sleep_for(1ms);
      }
      const DWORD queued = InQueue();
      mostQueued = std::max(mostQueued, queued);
      std::string piece(queued, '\0');
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(port_.Get(), piece.data(), queued, &got, &io_.record));
      received.append(piece, 0, got);
    }
    writer.join();
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes, or they differ";
    const DWORD capacity = std::max(c.queue, kLeastQueue);
    EXPECT_LE(mostQueued, capacity);
    if (capacity > c.sent) {
      EXPECT_EQ(mostQueued, c.sent);
    }
  }
}

// The tty's side of input taken during a hand-over (the contract suite has
// the rest): a queue that runs full while the waiter waits for the answer
// holds the far end back, with the rest in the kernel, and nothing is lost
// or reordered.
TEST_F(TtyTest, AQueueFullDuringAHandOverHoldsTheFarEndBack) {
  // More than the terminal layer holds at once: the line is streaming.
  constexpr size_t kFirst = 8 << 10;
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR));
  const std::string data = Pattern(600000);
  size_t written = kFirst;  // by the far end; the rest inside the hand-over
  test::HandOverWindow window([&] {
    while (written < data.size()) {
      const ssize_t n = write(pty_.MasterFd(), data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      // Held back: nobody makes room while the waiter waits.
      pollfd room{pty_.MasterFd(), POLLOUT, 0};
      if (poll(&room, 1, static_cast<int>(kQuietMs)) != 1) break;
    }
  });
  ASSERT_NE(window.get(), nullptr);
  ASSERT_TRUE(pty_.WriteMaster(std::string_view(data).substr(0, kFirst)));

  std::string received;
  std::thread waiter([&] {
    const bool atOnce = WaitCommEvent(port_.Get(), &waitMask_, &wait_.record);
    ASSERT_TRUE(atOnce || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(wait_.Signalled(kPatienceMs));
    ASSERT_NO_FATAL_FAILURE(AwaitInput(kFirst));
    EXPECT_EQ(SendMessageW(window.get(), test::HandOverWindow::kHandOver, 0, 0), 1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
      const DWORD queued = InQueue();
      if (queued == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string piece(queued, '\0');
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(port_.Get(), piece.data(), queued, &got, &io_.record));
      received.append(piece, 0, got);
    }
  });
  ASSERT_TRUE(window.ServeOnce(30s)) << "the hand-over never came";
  EXPECT_LT(written, data.size()) << "the 64 KiB queue took everything";
  const bool rest = pty_.WriteMaster(std::string_view(data).substr(written), 30s);
  waiter.join();
  EXPECT_TRUE(rest);
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes, or they differ";
}

// A thread blocked on a request's result wakes when another thread ends the
// request, which it learns of only through its own wake-up (nothing arrives
// at the line), round after round; the ending lands before and during its
// wait.
TEST_F(TtyTest, BlockedResultWakesWhenAnotherThreadEndsTheRequest) {
  constexpr int kRounds = 2000;
  const Handle issued = test::MakeEvent(false, false);
  const Handle ended = test::MakeEvent(false, false);
  std::atomic<bool> lost{false};
  std::thread canceller([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(issued.Get(), kPatienceMs) != WAIT_OBJECT_0) return;
      EXPECT_TRUE(CancelIoEx(port_.Get(), &io_.record));
      if (WaitForSingleObject(ended.Get(), kPatienceMs) != WAIT_OBJECT_0) {
        lost = true;
        EXPECT_TRUE(pty_.WriteMaster("x"));  // lets the blocked thread go through the line
        return;
      }
    }
  });
  int round = 0;
  for (; round < kRounds && !lost; ++round) {
    DWORD got = 0;
    if (ReadFile(port_.Get(), buffer_, 1, &got, &io_.record) || GetLastError() != ERROR_IO_PENDING) break;
    SetEvent(issued.Get());
    if (GetOverlappedResult(port_.Get(), &io_.record, &got, TRUE) ||
        GetLastError() != ERROR_OPERATION_ABORTED) {
      break;
    }
    SetEvent(ended.Get());
  }
  SetEvent(issued.Get());  // a canceller still waiting for the next round gives up
  canceller.join();
  EXPECT_FALSE(lost) << "a wake-up was lost in round " << round;
  EXPECT_EQ(round, kRounds);
}

TEST_F(TtyTest, CancelIoEndsOnlyTheCallingThreadsRequests) {
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR));
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer_, 4, &got, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  std::thread([&] { EXPECT_TRUE(CancelIo(port_.Get())); }).join();
  EXPECT_FALSE(io_.Signalled());
  EXPECT_FALSE(wait_.Signalled());
  ASSERT_TRUE(CancelIo(port_.Get()));
  ASSERT_TRUE(io_.Signalled());
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &io_.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(wait_.Signalled());
  EXPECT_EQ(waitMask_, 0u);
}

// ---- writing ---------------------------------------------------------------------

TEST_F(TtyTest, LargeOverlappedWriteArrivesIntact) {
  const std::string data = Pattern(4u << 20);
  std::string received;
  std::thread reader([&] { received = pty_.ReadMaster(data.size(), 30s); });
  DWORD written = 0;
  if (!WriteFile(port_.Get(), data.data(), static_cast<DWORD>(data.size()), &written, &io_.record)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  // No thread waits on the device: this one carries the write on.
  EXPECT_TRUE(GetOverlappedResult(port_.Get(), &io_.record, &written, TRUE));
  EXPECT_EQ(written, data.size());
  reader.join();
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "the bytes differ";
}

// The communication thread's way: a write without an event, carried on by
// the thread that waits for the device's events, which then reports
// EV_TXEMPTY.
TEST_F(TtyTest, WaiterCarriesPendingWritesOnAndReportsTxEmpty) {
  const std::string data = Pattern(1u << 20);
  std::string received;
  std::thread reader([&] { received = pty_.ReadMaster(data.size(), 30s); });
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_TXEMPTY));
  OVERLAPPED write{};
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_.Get(), data.data(), static_cast<DWORD>(data.size()), &written, &write));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
  EXPECT_GT(stat.cbOutQue, 0u);
  EXPECT_LE(stat.cbOutQue, data.size());
  ASSERT_TRUE(wait_.Signalled(30000));
  EXPECT_EQ(waitMask_, EV_TXEMPTY);
  EXPECT_EQ(write.Internal, ERROR_SUCCESS);
  EXPECT_EQ(write.InternalHigh, data.size());
  reader.join();
  EXPECT_TRUE(received == data) << "the bytes differ";
}

TEST_F(TtyTest, HeldOutputWaitsForXonAndCanBeAborted) {
  ASSERT_TRUE(EscapeCommFunction(port_.Get(), SETXOFF));
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
  EXPECT_EQ(stat.Flags & 0x08, 0x08u);  // fXoffHold
  DWORD written = 0;
  const std::string held(20000, 'h');
  ASSERT_FALSE(WriteFile(port_.Get(), held.data(), static_cast<DWORD>(held.size()), &written, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(pty_.ReadMasterFor(std::chrono::milliseconds(kQuietMs)), "");
  ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_TXCLEAR));
  ASSERT_TRUE(io_.Signalled());
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &io_.record, &written, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  Overlapped second;
  ASSERT_FALSE(WriteFile(port_.Get(), "go", 2, &written, &second.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(EscapeCommFunction(port_.Get(), SETXON));
  ASSERT_TRUE(GetOverlappedResult(port_.Get(), &second.record, &written, TRUE));
  EXPECT_EQ(pty_.ReadMaster(2), "go");
}

TEST_F(TtyTest, CloseAbortsPendingWritesBeforeReturning) {
  ASSERT_TRUE(EscapeCommFunction(port_.Get(), SETXOFF));
  DWORD written = 0;
  ASSERT_FALSE(WriteFile(port_.Get(), "held", 4, &written, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  port_.Reset();
  EXPECT_TRUE(io_.Signalled());
  EXPECT_EQ(io_.record.Internal, ERROR_OPERATION_ABORTED);
  tcflow(pty_.SlaveFd(), TCOON);
}

// ---- hang-up --------------------------------------------------------------------

TEST_F(TtyTest, HangupEndsWaitersAndNothingSpinsAfterwards) {
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(EV_RXCHAR | EV_TXEMPTY));
  char byte;
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), &byte, 1, &got, &io_.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // One thread blocks on the device itself, another on the wait's event.
  std::atomic<DWORD> readError{0};
  std::thread reader([&] {
    DWORD count = 0;
    if (!GetOverlappedResult(port_.Get(), &io_.record, &count, TRUE)) readError = GetLastError();
  });
  // The waiter on the device's event.
  std::atomic<DWORD> waitResult{WAIT_FAILED};
  std::thread waiter([&] { waitResult = WaitForSingleObject(wait_.event.Get(), 30000); });

  pty_.HangUp();
  reader.join();
  waiter.join();
  EXPECT_EQ(readError, ERROR_BAD_COMMAND);
  EXPECT_EQ(waitResult, WAIT_OBJECT_0);
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &wait_.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);

  // A loop that re-arms and waits again blocks; the poll sources offer the
  // hung-up line no more.
  EXPECT_FALSE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
  const auto before = ProcessCpuTime();
  std::thread idler([&] { EXPECT_EQ(WaitForSingleObject(wait_.event.Get(), 200), WAIT_TIMEOUT); });
  EXPECT_EQ(WaitForSingleObject(wait_.event.Get(), 200), WAIT_TIMEOUT);
  idler.join();
  EXPECT_LT(ProcessCpuTime() - before, 50ms);

  DWORD written = 0;
  EXPECT_FALSE(WriteFile(port_.Get(), "x", 1, &written, &io_.record));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
  EXPECT_FALSE(PurgeComm(port_.Get(), PURGE_RXCLEAR));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
}

TEST_F(TtyTest, PlainHandleReadEndsAtHangup) {
  port_.Reset();
  ASSERT_NO_FATAL_FAILURE(Open(0));
  std::atomic<DWORD> error{0};
  std::thread reader([&] {
    char bytes[4];
    DWORD got = 0;
    if (!ReadFile(port_.Get(), bytes, sizeof bytes, &got, nullptr)) error = GetLastError();
  });
  ASSERT_TRUE(pty_.WriteMaster("ab"));
  pty_.HangUp();
  reader.join();
  EXPECT_EQ(error, ERROR_BAD_COMMAND);
}

}  // namespace

// ---- the pure parts --------------------------------------------------------------

namespace detail {
namespace {

TEST(LineEvents, DiffOfTwoSnapshots) {
  LineSnapshot quiet;
  quiet.hasCounters = true;
  const struct {
    const char* what;
    std::function<void(LineSnapshot& before, LineSnapshot& after)> change;
    DWORD events;
    DWORD errors;
  } cases[] = {
      {"nothing", [](LineSnapshot&, LineSnapshot&) {}, 0, 0},
      {"CTS on", [](LineSnapshot&, LineSnapshot& a) { a.modem = MS_CTS_ON; }, EV_CTS, 0},
      {"DSR off", [](LineSnapshot& b, LineSnapshot&) { b.modem = MS_DSR_ON; }, EV_DSR, 0},
      {"RLSD and CTS", [](LineSnapshot&, LineSnapshot& a) { a.modem = MS_RLSD_ON | MS_CTS_ON; },
       EV_RLSD | EV_CTS, 0},
      {"CTS pulse seen by its counter only", [](LineSnapshot&, LineSnapshot& a) { a.cts = 2; }, EV_CTS, 0},
      {"DCD counter", [](LineSnapshot&, LineSnapshot& a) { a.dcd = 1; }, EV_RLSD, 0},
      {"ring ended (counter)",
       [](LineSnapshot& b, LineSnapshot& a) {
         b.modem = MS_RING_ON;
         a.rng = 1;
       },
       EV_RING, 0},
      {"ring line on, counter unchanged", [](LineSnapshot&, LineSnapshot& a) { a.modem = MS_RING_ON; }, 0, 0},
      {"frame error", [](LineSnapshot&, LineSnapshot& a) { a.frame = 1; }, EV_ERR, CE_FRAME},
      {"overrun", [](LineSnapshot&, LineSnapshot& a) { a.overrun = 3; }, EV_ERR, CE_OVERRUN},
      {"parity error", [](LineSnapshot&, LineSnapshot& a) { a.parity = 1; }, EV_ERR, CE_RXPARITY},
      {"break", [](LineSnapshot&, LineSnapshot& a) { a.brk = 1; }, EV_BREAK, CE_BREAK},
      {"input buffer overflow", [](LineSnapshot&, LineSnapshot& a) { a.bufOverrun = 1; }, 0, CE_RXOVER},
      {"break with a frame error",
       [](LineSnapshot&, LineSnapshot& a) {
         a.brk = 1;
         a.frame = 1;
       },
       EV_BREAK | EV_ERR, CE_BREAK | CE_FRAME},
      {"counters of a driver without them are no changes",
       [](LineSnapshot& b, LineSnapshot& a) {
         b.hasCounters = false;
         a.hasCounters = false;
         a.frame = 5;
         a.cts = 1;
       },
       0, 0},
      {"without counters, the ring line turning on",
       [](LineSnapshot& b, LineSnapshot& a) {
         b.hasCounters = false;
         a.hasCounters = false;
         a.modem = MS_RING_ON;
       },
       EV_RING, 0},
      {"first sample with counters",
       [](LineSnapshot& b, LineSnapshot& a) {
         b.hasCounters = false;
         a.frame = 9;
       },
       0, 0},
  };
  for (const auto& c : cases) {
    LineSnapshot before = quiet;
    LineSnapshot after = quiet;
    c.change(before, after);
    const LineChanges changes = DiffLineSnapshots(before, after);
    EXPECT_EQ(changes.events, c.events) << c.what;
    EXPECT_EQ(changes.errors, c.errors) << c.what;
  }
}

TEST(LineEvents, ModemStatusFromLines) {
  EXPECT_EQ(ModemStatusFromLines(0), 0u);
  EXPECT_EQ(ModemStatusFromLines(TIOCM_CTS | TIOCM_DTR | TIOCM_RTS), MS_CTS_ON);
  EXPECT_EQ(ModemStatusFromLines(TIOCM_DSR | TIOCM_RNG | TIOCM_CAR), MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
}

// The watcher's mechanics with a call that blocks like TIOCMIWAIT: a read of
// a pipe.
class InterruptibleWait : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = UniqueFd(fds[0]);
    writeEnd_ = UniqueFd(fds[1]);
    notify_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(notify_.Valid());
  }

  std::function<int()> ReadOne() {
    return [fd = readEnd_.Get()] {
      char byte;
      return read(fd, &byte, 1) == 1 ? 0 : errno;
    };
  }

  bool Notified(int timeoutMs = static_cast<int>(kPatienceMs)) {
    pollfd pfd{notify_.Get(), POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return false;
    eventfd_t count;
    return eventfd_read(notify_.Get(), &count) == 0;
  }

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  UniqueFd notify_;
};

TEST_F(InterruptibleWait, ReportsEachReturnAndStopsWhileBlocked) {
  auto waiter = InterruptibleWaitThread::Start(ReadOne(), notify_.Get());
  ASSERT_TRUE(waiter);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(writeEnd_.Get(), "x", 1), 1);
    EXPECT_TRUE(Notified()) << i;
  }
  EXPECT_FALSE(Notified(static_cast<int>(kQuietMs)));
  // Blocked in the read, and stopped from there.
  const auto start = std::chrono::steady_clock::now();
  waiter.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(waiter, nullptr);
}

TEST_F(InterruptibleWait, AnErrorEndsTheThreadAndIsReported) {
  auto waiter = InterruptibleWaitThread::Start([] { return ENOTTY; }, notify_.Get());
  ASSERT_TRUE(waiter);
  // The error is stored before the thread raises the descriptor.
  ASSERT_TRUE(Notified());
  EXPECT_EQ(waiter->Error(), ENOTTY);
  EXPECT_FALSE(Notified(static_cast<int>(kQuietMs)));
}

}  // namespace
}  // namespace detail
}  // namespace kep::os
