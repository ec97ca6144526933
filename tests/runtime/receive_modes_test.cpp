// The receive modes end to end on a simulated device: what each mode
// announces, when, and what Receive hands out; switching modes with unread
// bytes, also while data flows; the closed port.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "component_fixture.h"
#include "pump.h"
#include "receive_mode.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::CallsOf;
using test::KepErrorOf;
using test::PumpFor;
using test::PumpUntil;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers replace the allocator, so their own counter is asked instead of glibc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated and not yet freed.
int64_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc counts large blocks that it maps directly in hblkhd and not in uordblks. The receive
  // buffer of a 128 KiB line can be such a block, so both are added.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

using test::Mode;
using test::NameOf;

constexpr int32_t kPortion = 3;
constexpr int32_t kQuietMs = 20;

// Switches Port into M with the test's portion size and quiet time.
void SwitchTo(TKepComPort& Port, Mode M) { test::SwitchTo(Port, M, kPortion, kQuietMs); }

// The handler runs on the test's thread while it pumps, so the three records need no lock.
// announced and noted grow together: noted[i] is the time of the notification that announced
// announced[i] bytes. Handlers that a test installs itself may fill just some of them.
class ReceiveModeTest : public test::SimPortTest {
 protected:
  // How many bytes the handler asks for, given RxCount.
  using Take = std::function<int32_t(uint32_t RxCount)>;
  static int32_t All(uint32_t RxCount) { return static_cast<int32_t>(RxCount); }
  static int32_t Nothing(uint32_t) { return 0; }

  // The handler notes RxCount at each notification and takes what Policy says.
  void Handle(Take Policy) {
    // Replaces the handler set before, which is how a test changes its policy halfway. The records
    // are kept, so counts from before and after the change stand in one list.
    port->SetOnDataAvailable([this, Policy](TObject*) {
      const uint32_t count = port->RxCount();
      announced.push_back(count);
      noted.push_back(Clock::now());
      // A negative policy result would become a huge size_t, so it is raised to 0. The string is
      // then cut to what Receive returned, so an answer above the announced count adds no padding
      // to received.
      std::string bytes(static_cast<size_t>(std::max(Policy(count), 0)), '\0');
      bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
      received += bytes;
    });
  }

  // Delivers one arrival and waits until the thread has handled it and is
  // waiting again, so that the next arrival is a read of its own.
  bool Arrive(std::string_view Bytes) {
    // Sampled before the delivery: read afterwards, the count could already include the wait that
    // ends this arrival, and the loop would then run until its timeout. The pumping matters too,
    // because the thread's hand-over needs this thread to run the handler.
    const size_t waits = device.CallCount("WaitCommEvent");
    device.Deliver(Bytes);
    return PumpUntil([&] { return device.CallCount("WaitCommEvent") > waits; });
  }

  bool WaitForNotifications(size_t N) {
    return PumpUntil([&] { return announced.size() >= N; });
  }

  std::vector<uint32_t> announced;
  std::vector<Clock::time_point> noted;
  std::string received;
};

using Counts = std::vector<uint32_t>;

// ---- line mode ---------------------------------------------------------------

TEST_F(ReceiveModeTest, TwoLinesInOneReadAreAnnouncedOneAtATime) {
  port->SetLineMode(true);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("ab\r\ncd\r\n"));
  ASSERT_TRUE(WaitForNotifications(2));
  // Eight bytes came in one read, yet RxCount is 4 at both notifications: it stops at the end of
  // the first unread line and moves on once that line is taken.
  EXPECT_EQ(announced, (Counts{4, 4}));
  EXPECT_EQ(received, "ab\r\ncd\r\n");
  EXPECT_EQ(port->RxCount(), 0u);
  char rest[8];
  EXPECT_EQ(port->Receive(rest, 8), 0u);

  // The drained buffer starts over: the next line is scanned from its start.
  ASSERT_TRUE(Arrive("e\r\n"));
  ASSERT_TRUE(WaitForNotifications(3));
  EXPECT_EQ(announced, (Counts{4, 4, 3}));
  EXPECT_EQ(received, "ab\r\ncd\r\ne\r\n");
}

TEST_F(ReceiveModeTest, LineEndSplitOverTwoReadsIsFound) {
  port->SetLineMode(true);
  Handle(All);
  OpenPort();
  // The buffer ends in the middle of the line end, so nothing is complete yet. The next read
  // starts with \n, and the search has to find the pair across the border of the two reads: 3 + 1
  // = 4 bytes.
  ASSERT_TRUE(Arrive("ab\r"));
  PumpFor(20ms);
  EXPECT_TRUE(announced.empty());

  ASSERT_TRUE(Arrive("\nx"));
  ASSERT_TRUE(WaitForNotifications(1));
  EXPECT_EQ(announced, (Counts{4}));
  EXPECT_EQ(received, "ab\r\n");
  // The x is in the buffer but belongs to no complete line, so it is not counted.
  EXPECT_EQ(port->RxCount(), 0u);

  // The x waited in the buffer for its line end.
  ASSERT_TRUE(Arrive("\r\n"));
  ASSERT_TRUE(WaitForNotifications(2));
  EXPECT_EQ(announced, (Counts{4, 3}));
  EXPECT_EQ(received, "ab\r\nx\r\n");
}

TEST_F(ReceiveModeTest, LineTakenInPartIsAnnouncedAgainWithTheRest) {
  port->SetLineMode(true);
  // Of a line of 4 bytes the handler takes 2, and the remaining 2 are announced at once, without a
  // new arrival. The pause afterwards would reveal a third notification.
  Handle([](uint32_t) { return 2; });
  OpenPort();
  ASSERT_TRUE(Arrive("ab\r\n"));
  ASSERT_TRUE(WaitForNotifications(2));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{4, 2}));
  EXPECT_EQ(received, "ab\r\n");
}

TEST_F(ReceiveModeTest, UntakenLineIsAnnouncedFirstAtTheNextArrival) {
  port->SetLineMode(true);
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("ab\r\ncd\r\n"));
  PumpFor(30ms);
  // A handler that takes nothing ends the round after one notification, although a second whole
  // line is waiting.
  EXPECT_EQ(announced, (Counts{4})) << "the thread must not spin on an untaken line";

  Handle(All);
  ASSERT_TRUE(Arrive("ef\r\n"));
  ASSERT_TRUE(WaitForNotifications(4));
  // The first 4 is the notification that was ignored. The new arrival brings the lines in the
  // buffer to three, and they are announced from the oldest on, giving three more.
  EXPECT_EQ(announced, (Counts{4, 4, 4, 4}));
  EXPECT_EQ(received, "ab\r\ncd\r\nef\r\n");
}

// A handler that, after taking the first of several lines of one read,
// changes what the lines ahead of it are: each next line is as a scan made
// after the change finds it.
struct MidReadChange {
  const char* name;
  std::function<void(TKepComPort&, std::string& Received)> change;
  std::vector<uint32_t> announced;  // for the read and a later "x\r\n"
};

class LineModeMidReadTest : public ReceiveModeTest, public ::testing::WithParamInterface<MidReadChange> {};

TEST_P(LineModeMidReadTest, NextLinesFollowTheChange) {
  port->SetLineMode(true);
  bool changed = false;
  port->SetOnDataAvailable([&](TObject*) {
    const uint32_t count = port->RxCount();
    announced.push_back(count);
    std::string bytes(count, '\0');
    bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(count)));
    received += bytes;
    if (!std::exchange(changed, true)) GetParam().change(*port, received);
  });
  OpenPort();
  ASSERT_TRUE(Arrive("ab\r\ncd\nef\r\ngh\n"));
  ASSERT_TRUE(Arrive("x\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 17; }));
  PumpFor(20ms);
  EXPECT_EQ(announced, GetParam().announced);
  EXPECT_EQ(received, "ab\r\ncd\nef\r\ngh\nx\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LineModeMidReadTest,
    ::testing::Values(
        MidReadChange{"LineEnd", [](TKepComPort& p, std::string&) { p.SetLineEnd("\n"); }, {4, 3, 4, 3, 3}},
        // Raw mode hands the buffer out and drains it; the posted notification
        // that leaving line mode makes finds nothing announced.
        MidReadChange{"Drained",
                      [](TKepComPort& p, std::string& received) {
                        p.SetLineMode(false);
                        std::string rest(p.RxCount(), '\0');
                        rest.resize(p.Receive(rest.data(), static_cast<int32_t>(rest.size())));
                        received += rest;
                        p.SetLineMode(true);
                      },
                      {4, 0, 3}},
        // Back in line mode the scan starts afresh at the read position.
        MidReadChange{"LineModeOffAndOn",
                      [](TKepComPort& p, std::string&) {
                        p.SetLineMode(false);
                        p.SetLineMode(true);
                      },
                      {4, 7, 0, 6}}),
    [](const ::testing::TestParamInfo<MidReadChange>& c) { return std::string(c.param.name); });

TEST_F(ReceiveModeTest, EmptyLineEndMakesEverythingUnreadOneLine) {
  port->SetLineEnd("");
  port->SetLineMode(true);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abc"));
  ASSERT_TRUE(Arrive("de"));
  PumpFor(20ms);
  // The first three bytes were taken at their notification, so the second one counts 2 and not 5.
  EXPECT_EQ(announced, (Counts{3, 2}));
  EXPECT_EQ(received, "abcde");
}

TEST_F(ReceiveModeTest, ReceiveTakesNoMoreThanAskedOrAnnounced) {
  port->SetLineMode(true);
  std::vector<uint32_t> results;
  port->SetOnDataAvailable([&](TObject*) {
    char bytes[100] = {};
    // Requests for 0 or -1 bytes, or with no buffer, return 0 and must consume nothing: RxCount
    // still says 5 after them. The last request has room for 100 but gets the 5 bytes of the line,
    // while \"rest\" has no line end and stays behind.
    results.push_back(port->Receive(bytes, 0));
    results.push_back(port->Receive(bytes, -1));
    results.push_back(port->Receive(nullptr, 4));
    results.push_back(port->RxCount());
    results.push_back(port->Receive(bytes, 100));
    received.assign(bytes, results.back());
  });
  OpenPort();
  ASSERT_TRUE(Arrive("abc\r\nrest"));
  ASSERT_TRUE(PumpUntil([&] { return !received.empty(); }));
  EXPECT_EQ(results, (std::vector<uint32_t>{0, 0, 0, 5, 5}));
  EXPECT_EQ(received, "abc\r\n");
}

TEST_F(ReceiveModeTest, RawReceiveReadsNoMoreThanAnnouncedFromTheDevice) {
  std::vector<std::string> takes;
  port->SetOnDataAvailable([&](TObject*) {
    // By the time Receive runs, the device holds 5 bytes, of which 3 are announced. Were the
    // request for 100 passed through unchanged, the first take would be abcde and no second one
    // would come.
    if (takes.empty()) device.Deliver("de");  // queued behind the announced bytes
    char bytes[100];
    takes.emplace_back(bytes, port->Receive(bytes, 100));
  });
  OpenPort();
  ASSERT_TRUE(Arrive("abc"));
  ASSERT_TRUE(PumpUntil([&] { return takes.size() == 2; }));
  EXPECT_EQ(takes, (std::vector<std::string>{"abc", "de"}));
}

TEST_F(ReceiveModeTest, DrainedReceiveBufferStartsOverInsteadOfGrowing) {
  // 131074 bytes with the line end. The 32 measured lines come to about 4 MiB, well above the 1
  // MiB that the heap may grow by.
  const std::string line = std::string(128 * 1024, 'x') + "\r\n";
  std::string taken(line.size(), '\0');  // reused, so the test itself allocates nothing
  size_t lines = 0;
  port->SetLineMode(true);
  port->SetOnDataAvailable([&](TObject*) {
    if (port->Receive(taken.data(), static_cast<int32_t>(taken.size())) == line.size()) ++lines;
  });
  OpenPort();
  ASSERT_TRUE(Arrive(line));  // allocates the block once
  // Measured after the first line, so that the buffer's one justified allocation is already part
  // of the starting value.
  const int64_t before = LiveHeapBytes();
  constexpr size_t kLines = 32;
  for (size_t i = 0; i < kLines; ++i) ASSERT_TRUE(Arrive(line));
  // A buffer that never went back to offset 0 would have grown by every line.
  EXPECT_LT(LiveHeapBytes() - before, int64_t{1} << 20);
  EXPECT_EQ(lines, kLines + 1);
}

// ---- threshold mode ----------------------------------------------------------

TEST_F(ReceiveModeTest, ThresholdAnnouncesWholePortionsAndKeepsTheRest) {
  // Ten bytes hold two portions of 4. The remaining 2 are not counted by RxCount, and the 2 that
  // arrive later complete a third portion with them.
  port->SetRxThresholdAmount(4);
  port->SetRxThresholdUse(true);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abcdefghij"));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{4, 4}));
  EXPECT_EQ(received, "abcdefgh");
  EXPECT_EQ(port->RxCount(), 0u);

  ASSERT_TRUE(Arrive("kl"));
  ASSERT_TRUE(WaitForNotifications(3));
  EXPECT_EQ(announced, (Counts{4, 4, 4}));
  EXPECT_EQ(received, "abcdefghijkl");
}

// A handler that reads a message's header first, then its body.
TEST_F(ReceiveModeTest, PortionTakenInPartIsAnnouncedAgainWithTheRest) {
  port->SetRxThresholdAmount(4);
  port->SetRxThresholdUse(true);
  Handle([](uint32_t) { return 1; });
  OpenPort();
  ASSERT_TRUE(Arrive("abcdefgh"));
  ASSERT_TRUE(WaitForNotifications(8));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{4, 3, 2, 1, 4, 3, 2, 1}));
  EXPECT_EQ(received, "abcdefgh");
  EXPECT_EQ(port->RxCount(), 0u);
}

TEST_F(ReceiveModeTest, RestOfAPortionLeftUntakenComesFirstAtTheNextArrival) {
  port->SetRxThresholdAmount(4);
  port->SetRxThresholdUse(true);
  std::vector<int32_t> plan = {1, 0};
  Handle([&](uint32_t RxCount) {
    if (plan.empty()) return static_cast<int32_t>(RxCount);
    const int32_t take = plan.front();
    plan.erase(plan.begin());
    return take;
  });
  OpenPort();
  ASSERT_TRUE(Arrive("abcdef"));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{4, 3}));
  EXPECT_EQ(port->RxCount(), 3u);

  ASSERT_TRUE(Arrive("gh"));
  ASSERT_TRUE(WaitForNotifications(4));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{4, 3, 3, 4}));
  EXPECT_EQ(received, "abcdefgh");
}

TEST_F(ReceiveModeTest, UntakenPortionIsAnnouncedAgainAtTheNextArrival) {
  port->SetRxThresholdAmount(4);
  port->SetRxThresholdUse(true);
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("abcdef"));
  PumpFor(30ms);
  // Six bytes hold one whole portion; left untaken, it is announced once and not in a loop. With
  // gh there are 8 bytes, so two portions follow and the list ends at three entries.
  EXPECT_EQ(announced, (Counts{4}));

  Handle(All);
  ASSERT_TRUE(Arrive("gh"));
  ASSERT_TRUE(WaitForNotifications(3));
  EXPECT_EQ(announced, (Counts{4, 4, 4}));
  EXPECT_EQ(received, "abcdefgh");
}

TEST_F(ReceiveModeTest, UnassigningTheHandlerEndsThePortions) {
  port->SetRxThresholdAmount(2);
  port->SetRxThresholdUse(true);
  port->SetOnDataAvailable([this](TObject*) {
    announced.push_back(port->RxCount());
    char bytes[2];
    received.append(bytes, port->Receive(bytes, 2));
    // The handler removes itself while it is being called. Four more portions of 2 are waiting at
    // that point, and the loop over them has to notice that nobody is left to tell.
    port->SetOnDataAvailable(nullptr);
  });
  OpenPort();
  ASSERT_TRUE(Arrive("abcdefghij"));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{2}));

  // The rest stayed in the buffer and comes out, in order, at the next arrival.
  Handle(All);
  ASSERT_TRUE(Arrive("kl"));
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 12; }));
  EXPECT_EQ(received, "abcdefghijkl");
  // One portion was taken before the handler went. The 8 bytes left and the 2 new ones make five
  // more.
  EXPECT_EQ(announced, (Counts{2, 2, 2, 2, 2, 2}));
}

class ThresholdBelowOneTest : public ReceiveModeTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ThresholdBelowOneTest, AnnouncesEverythingUnreadAsOnePortion) {
  port->SetRxThresholdAmount(GetParam());
  port->SetRxThresholdUse(true);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abcdefg"));
  ASSERT_TRUE(Arrive("hi"));
  PumpFor(20ms);
  EXPECT_EQ(announced, (Counts{7, 2}));
  EXPECT_EQ(received, "abcdefghi");
}

// INT32_MIN has no positive counterpart in int32_t, so it would expose an amount that is negated
// or converted carelessly.
INSTANTIATE_TEST_SUITE_P(Amounts, ThresholdBelowOneTest, ::testing::Values(0, -1, INT32_MIN));

// ---- timeout mode ------------------------------------------------------------

TEST_F(ReceiveModeTest, TimeoutAnnouncesAllBurstsOnceTheLineWasQuiet) {
  port->SetRxTimeout(50);
  Handle(All);
  OpenPort();
  Clock::time_point lastBurst;
  // The bursts come about 20 ms apart, less than the quiet time of 50 ms, so each new one has to
  // start the wait afresh. Together they are 4 + 4 + 5 = 13 bytes, announced once.
  for (const char* burst : {"one,", "two,", "three"}) {
    if (lastBurst != Clock::time_point{}) PumpFor(20ms);
    lastBurst = Clock::now();
    device.Deliver(burst);
  }
  ASSERT_TRUE(WaitForNotifications(1));
  PumpFor(100ms);
  EXPECT_EQ(announced, (Counts{13}));
  EXPECT_EQ(received, "one,two,three");
  // lastBurst is taken before the delivery, so the true wait is no longer than the measured one.
  // The millisecond allows for rounding between the timer and this clock.
  EXPECT_GE(noted[0] - lastBurst, 50ms - 1ms);
}

// A steady trickle that lasts many quiet times: announced once, all of it,
// and not before the line was quiet for RxTimeout after the last byte.
struct Trickle {
  int32_t quietMs;
  std::chrono::milliseconds gap;
  int arrivals;
};

class TimeoutTrickleTest : public ReceiveModeTest, public ::testing::WithParamInterface<Trickle> {};

TEST_P(TimeoutTrickleTest, IsAnnouncedOnceAfterTheLastByte) {
  const Trickle trickle = GetParam();
  const auto quiet = std::chrono::milliseconds(trickle.quietMs);
  port->SetRxTimeout(trickle.quietMs);
  Handle(All);
  OpenPort();
  std::vector<Clock::time_point> arrivals;
  std::thread farEnd([&] {
    for (int i = 0; i < trickle.arrivals; ++i) {
      std::this_thread::sleep_for(trickle.gap);
      // Taken before the byte goes: the component may read it, and start its
      // quiet time, before Deliver has returned here.
      arrivals.push_back(Clock::now());
      device.Deliver("x");
    }
  });
  // The far end sleeps and delivers on its own thread so that this one can keep pumping. Once it
  // is joined, arrivals can be read here without a lock.
  PumpFor(trickle.gap * trickle.arrivals);
  farEnd.join();
  ASSERT_TRUE(WaitForNotifications(1));
  PumpFor(2 * quiet);
  Clock::duration longestGap{};
  for (size_t i = 1; i < arrivals.size(); ++i) longestGap = std::max(longestGap, arrivals[i] - arrivals[i - 1]);
  // A loaded machine may stretch a gap to the quiet time; announcing then is right.
  if (longestGap >= quiet - 1ms) GTEST_SKIP() << "a gap lasted the quiet time";
  EXPECT_EQ(announced, (Counts{static_cast<uint32_t>(trickle.arrivals)}));
  EXPECT_GE(noted[0] - arrivals.back(), quiet);
}

// The trickles last 120, 280 and 50 ms, which is 6, 5.6 and 3.3 quiet times, while a single gap
// stays far below one. A timer that is started once and not renewed would therefore expire in the
// middle. The quiet times differ, which also keeps the generated test names unique.
INSTANTIATE_TEST_SUITE_P(Trickles, TimeoutTrickleTest,
                         ::testing::Values(Trickle{20, 2ms, 60}, Trickle{50, 7ms, 40}, Trickle{15, 1ms, 50}),
                         [](const ::testing::TestParamInfo<Trickle>& p) {
                           return "Quiet" + std::to_string(p.param.quietMs) + "ms";
                         });

TEST_F(ReceiveModeTest, TimeoutRemainderWaitsForMoreDataAndQuietAgain) {
  port->SetRxTimeout(kQuietMs);
  Handle([](uint32_t) { return 2; });
  OpenPort();
  device.Deliver("abcdef");
  ASSERT_TRUE(WaitForNotifications(1));
  // Four quiet times pass without a second notification: the 4 bytes left over do not start the
  // timer again. Once gh arrives they are announced with it, 4 + 2 = 6.
  PumpFor(80ms);
  EXPECT_EQ(announced, (Counts{6}));
  EXPECT_EQ(port->RxCount(), 4u);

  Handle(All);
  device.Deliver("gh");
  ASSERT_TRUE(WaitForNotifications(2));
  EXPECT_EQ(announced, (Counts{6, 6}));
  EXPECT_EQ(received, "abcdefgh");
}

TEST_F(ReceiveModeTest, QuietTimeAfterEverythingWasTakenAnnouncesNothing) {
  port->SetRxTimeout(100);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abc"));
  // RxCount already counts the bytes while the timer runs, so the application can take them before
  // their notification.
  ASSERT_EQ(port->RxCount(), 3u);
  EXPECT_EQ(port->ReceiveStr(), u"abc");  // outside a notification, before the quiet time is over
  // Twice the timeout, so the timer has had its chance to expire with an empty buffer.
  PumpFor(200ms);
  EXPECT_TRUE(announced.empty());
}

// ---- every mode --------------------------------------------------------------

class EveryModeTest : public ReceiveModeTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(EveryModeTest, ReceiveStrGivesOneCharacterPerByte) {
  SwitchTo(*port, GetParam());
  // The settings let the 256 bytes come out in any of the modes: they are exactly one portion, and
  // the line end \\xff is the last byte sent. The amount has to be set after SwitchTo, which sets
  // a portion size of its own.
  port->SetRxThresholdAmount(256);
  port->SetLineEnd("\xff");
  std::u16string text;
  port->SetOnDataAvailable([&](TObject*) { text += port->ReceiveStr(); });
  OpenPort();
  std::string bytes;
  for (int code = 0; code < 256; ++code) bytes.push_back(static_cast<char>(code));
  device.Deliver(bytes);
  ASSERT_TRUE(PumpUntil([&] { return text.size() >= 256; }));
  ASSERT_EQ(text.size(), 256u);
  // The text must follow the byte values, with 0x00 kept as a character and 0x80 to 0xff mapped to
  // U+0080 to U+00FF. A conversion through a text encoding would change the upper half or the
  // length.
  for (size_t code = 0; code < 256; ++code) EXPECT_EQ(text[code], static_cast<char16_t>(code));
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(port->ReceiveStr(), u"");
}

TEST_P(EveryModeTest, ClosedPortHasNothingToReceive) {
  SwitchTo(*port, GetParam());
  char bytes[8] = {};
  // Run on a port that has not been opened yet and again after closing. Comparing the call counts
  // shows that PurgeRx on a closed port does not reach the device.
  const auto expectNothing = [&] {
    EXPECT_EQ(port->RxCount(), 0u);
    EXPECT_EQ(port->Receive(bytes, 8), 0u);
    EXPECT_EQ(port->ReceiveStr(), u"");
    const size_t calls = device.CallCount();
    port->PurgeRx();
    EXPECT_EQ(device.CallCount(), calls);
  };
  expectNothing();

  // Unread data of the open period does not outlive it.
  port->SetOnDataAvailable([](TObject*) {});
  OpenPort();
  ASSERT_TRUE(Arrive("abc\r\nde"));
  // Three quiet times, so that in timeout mode the notification is over before the port closes.
  PumpFor(kQuietMs * 3ms);
  port->SetOnDataAvailable(nullptr);  // no last notification at closing
  port->SetOpen(false);
  expectNothing();
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryModeTest,
                         ::testing::Values(Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout),
                         [](const ::testing::TestParamInfo<Mode>& p) { return NameOf(p.param); });

TEST_F(ReceiveModeTest, PurgeRxLeavesAnnouncedBufferedBytesAlone) {
  port->SetLineMode(true);
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("abc\r\n"));
  ASSERT_EQ(port->RxCount(), 5u);
  // Line mode has already moved the bytes from the device into the component's buffer, which the
  // purge of the device does not touch. RxCount stays 5 and the line can still be taken.
  port->PurgeRx();
  const auto purges = CallsOf(device, "PurgeComm");
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].arg1, 10u);
  EXPECT_EQ(port->RxCount(), 5u);
  EXPECT_EQ(port->ReceiveStr(), u"abc\r\n");
}

TEST_F(ReceiveModeTest, PurgeRxInRawModeStopsCountingThePurgedBytes) {
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("abc"));
  ASSERT_EQ(port->RxCount(), 3u);
  // In raw mode the announced bytes are still in the device, so the purge destroys them. If
  // RxCount stayed at 3, it would promise bytes that no longer exist.
  port->PurgeRx();
  EXPECT_EQ(port->RxCount(), 0u);
  char bytes[8];
  EXPECT_EQ(port->Receive(bytes, 8), 0u);
  Handle(All);
  ASSERT_TRUE(Arrive("de"));
  EXPECT_EQ(received, "de");
}

// ---- mode setters ------------------------------------------------------------

struct Settings {
  // The constants below fill these fields by position. All modes off, with a timeout of 0, is raw
  // mode.
  bool lineMode;
  bool thresholdUse;
  int32_t rxTimeout;
};

struct SetterCase {
  const char* name;
  Settings before;
  std::function<void(TKepComPort&)> change;
  Settings after;
};

// GoogleTest finds this by its name and prints the case name with a failure, instead of a dump of
// the struct's bytes.
void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

class ModeSetterTest : public ::testing::TestWithParam<SetterCase> {};

TEST_P(ModeSetterTest, KeepsAtMostOneModeOn) {
  TKepComPort port(nullptr);
  const SetterCase& c = GetParam();
  // The modes switch each other off, so a starting state can name one of them at most.
  if (c.before.lineMode) port.SetLineMode(true);
  if (c.before.thresholdUse) port.SetRxThresholdUse(true);
  if (c.before.rxTimeout != 0) port.SetRxTimeout(c.before.rxTimeout);
  c.change(port);
  EXPECT_EQ(port.LineMode(), c.after.lineMode);
  EXPECT_EQ(port.RxThresholdUse(), c.after.thresholdUse);
  EXPECT_EQ(port.RxTimeout(), c.after.rxTimeout);
}

const Settings kLine{true, false, 0};
const Settings kThreshold{false, true, 0};
const Settings kTimeout{false, false, 100};
const Settings kRaw{false, false, 0};

// The first six cases are the ordered pairs of the three buffered modes, in which the mode set
// last wins. Then each mode is switched off from its own state, which leads to raw mode.
INSTANTIATE_TEST_SUITE_P(
    Switches, ModeSetterTest,
    ::testing::Values(
        SetterCase{"LineOverThreshold", kThreshold, [](TKepComPort& p) { p.SetLineMode(true); }, kLine},
        SetterCase{"LineOverTimeout", kTimeout, [](TKepComPort& p) { p.SetLineMode(true); }, kLine},
        SetterCase{"ThresholdOverLine", kLine, [](TKepComPort& p) { p.SetRxThresholdUse(true); },
                   kThreshold},
        SetterCase{"ThresholdOverTimeout", kTimeout,
                   [](TKepComPort& p) { p.SetRxThresholdUse(true); }, kThreshold},
        SetterCase{"TimeoutOverLine", kLine, [](TKepComPort& p) { p.SetRxTimeout(100); }, kTimeout},
        SetterCase{"TimeoutOverThreshold", kThreshold, [](TKepComPort& p) { p.SetRxTimeout(100); },
                   kTimeout},
        SetterCase{"LineOff", kLine, [](TKepComPort& p) { p.SetLineMode(false); }, kRaw},
        SetterCase{"ThresholdOff", kThreshold, [](TKepComPort& p) { p.SetRxThresholdUse(false); },
                   kRaw},
        SetterCase{"TimeoutOff", kTimeout, [](TKepComPort& p) { p.SetRxTimeout(0); }, kRaw},
        SetterCase{"OffWhenAlreadyOff", kLine,
                   [](TKepComPort& p) {
                     // Switching off a mode that is not on must leave the active one alone,
                     // although the same calls end their own mode.
                     p.SetRxThresholdUse(false);
                     p.SetRxTimeout(0);
                   },
                   kLine},
        SetterCase{"AmountIsNoMode", kLine, [](TKepComPort& p) { p.SetRxThresholdAmount(-4); }, kLine},
        SetterCase{"NewTimeoutKeepsTimeoutMode", kTimeout,
                   [](TKepComPort& p) { p.SetRxTimeout(250); }, Settings{false, false, 250}}),
    [](const ::testing::TestParamInfo<SetterCase>& p) { return std::string(p.param.name); });

TEST(RxTimeoutTest, NegativeValueRaisesAndChangesNothing) {
  TKepComPort port(nullptr);
  EXPECT_EQ(KepErrorOf([&] { port.SetRxTimeout(-1); }), "Value can not be negatieve");
  EXPECT_EQ(port.RxTimeout(), 0);

  port.SetLineMode(true);
  // The check has to come before the change: a positive timeout would switch line mode off, so a
  // late exception would leave the port without it. The block below does the same for a timeout
  // that is already set.
  EXPECT_EQ(KepErrorOf([&] { port.SetRxTimeout(INT32_MIN); }), "Value can not be negatieve");
  EXPECT_TRUE(port.LineMode());
  EXPECT_EQ(port.RxTimeout(), 0);

  port.SetRxTimeout(100);
  EXPECT_EQ(KepErrorOf([&] { port.SetRxTimeout(-1); }), "Value can not be negatieve");
  EXPECT_EQ(port.RxTimeout(), 100);
}

// Leaves a line of 5 bytes announced and untaken: RxCount 5.
class PendingLineTest : public ReceiveModeTest {
 protected:
  void LeaveLinePending() {
    port->SetLineMode(true);
    Handle(Nothing);
    OpenPort();
    ASSERT_TRUE(Arrive("abc\r\n"));
    ASSERT_EQ(announced, (Counts{5}));
    ASSERT_EQ(port->RxCount(), 5u);
    // The records are emptied so that the tests count from here. The handler that takes everything
    // is installed without pumping in between, so the line is still pending when the test makes
    // its switch.
    announced.clear();
    noted.clear();
    Handle(All);
  }
};

TEST_F(PendingLineTest, LineModeOffPostsOneNotificationForTheUnreadBytes) {
  LeaveLinePending();
  // No arrival follows, so the notification has to come from the switch itself. It carries the 5
  // bytes once, and the extra pumping would show a second one.
  port->SetLineMode(false);
  ASSERT_TRUE(WaitForNotifications(1));
  PumpFor(30ms);
  EXPECT_EQ(announced, (Counts{5}));
  EXPECT_EQ(received, "abc\r\n");
}

TEST_F(PendingLineTest, ThresholdOffPostsOneNotificationForTheUnreadBytes) {
  // The amount equals the arrival, so the five bytes are one portion that was announced and left.
  // Switching the threshold off has to bring them up again.
  port->SetRxThresholdAmount(5);
  port->SetRxThresholdUse(true);
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("abcde"));
  ASSERT_EQ(port->RxCount(), 5u);
  announced.clear();
  Handle(All);
  port->SetRxThresholdUse(false);
  ASSERT_TRUE(WaitForNotifications(1));
  PumpFor(30ms);
  EXPECT_EQ(announced, (Counts{5}));
  EXPECT_EQ(received, "abcde");
}

TEST_F(ReceiveModeTest, ModeOffOnAClosedPortPostsNothing) {
  port->SetLineMode(true);
  port->SetRxThresholdUse(true);
  Handle(All);
  // The port was not opened, so there are no unread bytes to post a notification for.
  port->SetRxThresholdUse(false);
  PumpFor(30ms);
  EXPECT_TRUE(announced.empty());
}

TEST_F(PendingLineTest, SwitchingBetweenBufferedModesPostsNothing) {
  LeaveLinePending();
  // The 5 bytes contain two portions of 2, and later again a complete line, so both modes would
  // have something to announce. The switch still stays silent.
  port->SetRxThresholdAmount(2);
  port->SetRxThresholdUse(true);
  port->SetLineMode(true);
  PumpFor(50ms);
  EXPECT_TRUE(announced.empty());
}

TEST_F(PendingLineTest, TimeoutOverLineModeAnnouncesOnlyWhenTheTimerExpires) {
  LeaveLinePending();
  const auto switched = Clock::now();
  // Unread bytes are waiting, so the switch itself starts the timer. The notification comes no
  // sooner than 100 ms after it, in contrast to switching line mode off, which posts at once.
  port->SetRxTimeout(100);
  EXPECT_FALSE(port->LineMode());
  ASSERT_TRUE(WaitForNotifications(1));
  EXPECT_GE(noted[0] - switched, 100ms - 1ms);
  PumpFor(150ms);
  EXPECT_EQ(announced, (Counts{5}));
  EXPECT_EQ(received, "abc\r\n");
}

TEST_F(ReceiveModeTest, TimeoutOverIdleLineModeStartsNoTimer) {
  port->SetLineMode(true);
  Handle(All);
  OpenPort();
  // With nothing unread there is nothing to time; four quiet times pass in silence.
  port->SetRxTimeout(20);
  EXPECT_FALSE(port->LineMode());
  PumpFor(80ms);
  EXPECT_TRUE(announced.empty());
}

TEST_F(ReceiveModeTest, RunningTimeoutTimerExpiresOnceAfterLineModeTookOver) {
  port->SetRxTimeout(100);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abc\r\n"));
  // The arrival has started the 100 ms timer. Line mode sets RxTimeout to 0 but lets that timer
  // run out, and its expiry is what announces the 5 bytes. The 250 ms that follow would show a
  // timer that repeats.
  port->SetLineMode(true);
  EXPECT_EQ(port->RxTimeout(), 0);
  ASSERT_TRUE(WaitForNotifications(1));
  PumpFor(250ms);
  EXPECT_EQ(announced, (Counts{5}));
  EXPECT_EQ(received, "abc\r\n");

  // Line mode is in charge from here on.
  ASSERT_TRUE(Arrive("de\r\nf"));
  ASSERT_TRUE(WaitForNotifications(2));
  EXPECT_EQ(announced, (Counts{5, 4}));
}

TEST_F(ReceiveModeTest, TimeoutZeroReleasesTheTimerAndRawHandsOutTheBufferFirst) {
  port->SetRxTimeout(50);
  Handle(All);
  OpenPort();
  ASSERT_TRUE(Arrive("abc"));
  // Unlike the change to line mode, a timeout of 0 drops the running timer, so the three bytes go
  // unannounced for the time being.
  port->SetRxTimeout(0);
  PumpFor(150ms);
  EXPECT_TRUE(announced.empty());

  ASSERT_TRUE(Arrive("d"));
  ASSERT_TRUE(WaitForNotifications(1));
  // Three bytes are in the component's buffer and one is in the device. Raw mode counts them
  // together and hands out the buffer first, which keeps the order.
  EXPECT_EQ(announced, (Counts{4}));
  EXPECT_EQ(received, "abcd");
}

// ---- switching modes with unread bytes ---------------------------------------

struct Switch {
  Mode from;
  Mode to;
};

class ModeSwitchTest : public ReceiveModeTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(ModeSwitchTest, UnreadBytesAreNeitherLostNorHandedOutTwice) {
  // These 7 bytes give every starting mode something to announce: 7 in raw and timeout mode, a
  // line of 5 in line mode, a portion of 3 in threshold mode. The handler takes none of it, so the
  // switch meets all 7 unread.
  const std::string first = "abc\r\nde";
  const std::string second = "fg\r\nhi\r\n";  // 15 bytes in all: whole portions and lines

  SwitchTo(*port, GetParam().from);
  Handle(Nothing);
  OpenPort();
  device.Deliver(first);
  ASSERT_TRUE(WaitForNotifications(1));

  Handle(All);
  SwitchTo(*port, GetParam().to);
  PumpFor(kQuietMs * 3ms);  // what the switch itself announces
  ASSERT_TRUE(Arrive(second));
  ASSERT_TRUE(PumpUntil([&] { return received.size() >= first.size() + second.size(); }))
      << "received only \"" << received << "\"";
  // The wait above ends as soon as enough bytes are there. This pause lets bytes that are handed
  // out twice appear as well.
  PumpFor(kQuietMs * 3ms);
  EXPECT_EQ(received, first + second);
  EXPECT_EQ(port->RxCount(), 0u);
}

std::vector<Switch> EverySwitch() {
  std::vector<Switch> switches;
  for (Mode from : {Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout})
    for (Mode to : {Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout})
      if (from != to) switches.push_back({from, to});
  return switches;
}

INSTANTIATE_TEST_SUITE_P(Switches, ModeSwitchTest, ::testing::ValuesIn(EverySwitch()),
                         [](const ::testing::TestParamInfo<Switch>& p) {
                           return std::string(NameOf(p.param.from)) + "To" + NameOf(p.param.to);
                         });

// The thread has announced an arrival in raw mode and waits for the owner
// thread to take it; the owner switches to a buffered mode first. The bytes
// are in the device, and no further arrival will come for them.
class RawAnnouncementOvertakenTest : public ReceiveModeTest,
                                     public ::testing::WithParamInterface<Mode> {};

TEST_P(RawAnnouncementOvertakenTest, NewModeTakesTheBytesOver) {
  port->SetRxThresholdAmount(kPortion);
  Handle(All);
  OpenPort();
  device.Deliver("abc\r\nde\r\n");
  // Returns once the announcement waits to be handled here, without handling it.
  ASSERT_EQ(os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 5000, os::QS_SENDMESSAGE),
            os::WAIT_OBJECT_0);
  // RxCount was raised before the handler ran. The 9 bytes are three portions of 3 and two
  // complete lines, so each new mode can hand them out to the last byte.
  ASSERT_EQ(port->RxCount(), 9u);
  SwitchTo(*port, GetParam());
  ASSERT_TRUE(PumpUntil([&] { return received.size() >= 9; }, 3s))
      << "took \"" << received << "\"; " << device.InQueue() << " bytes still in the device";
  EXPECT_EQ(received, "abc\r\nde\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, RawAnnouncementOvertakenTest,
                         ::testing::Values(Mode::Line, Mode::Threshold, Mode::Timeout),
                         [](const ::testing::TestParamInfo<Mode>& p) { return NameOf(p.param); });

// Raw mode announced bytes that the handler left in the device; the owner
// switches to another mode and back. Nothing more arrives for them.
// The raw count is not a line's: line mode counts only a complete line.
TEST_F(ReceiveModeTest, LineModeOvertakingARawAnnouncementWaitsForTheLineEnd) {
  port->SetLineEnd("@");
  Handle(All);
  OpenPort();
  device.Deliver("abcdef");
  // The thread's hand-over is waiting for this thread; switch before it runs.
  ASSERT_EQ(os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 5000, os::QS_SENDMESSAGE), os::WAIT_OBJECT_0);
  ASSERT_EQ(port->RxCount(), 6u);
  port->SetLineMode(true);
  // The 6 counted a raw arrival. Carried over, it would offer an unfinished line to the
  // application.
  EXPECT_EQ(port->RxCount(), 0u) << "no line is complete";
  ASSERT_TRUE(Arrive("xy"));
  PumpFor(20ms);
  EXPECT_EQ(received, "");
  ASSERT_TRUE(Arrive("@z"));
  ASSERT_TRUE(WaitForNotifications(1));
  EXPECT_EQ(received, "abcdefxy@");
  // The line end completes 6 + 2 + 1 = 9 bytes, which are announced together; the z after it
  // waits.
  EXPECT_EQ(announced, (Counts{9}));
}

TEST_P(RawAnnouncementOvertakenTest, UntakenRawBytesSurviveASwitchAndBack) {
  port->SetRxThresholdAmount(kPortion);
  Handle(Nothing);
  OpenPort();
  ASSERT_TRUE(Arrive("abc\r\nde\r\n"));
  ASSERT_EQ(announced, (Counts{9}));
  Handle(All);
  // Here the raw notification has already run and the handler took nothing. The bytes may come out
  // in the new mode or after the return to raw mode; the test asks just that they come out once
  // and in order.
  SwitchTo(*port, GetParam());
  PumpFor(kQuietMs * 3ms);
  SwitchTo(*port, Mode::Raw);
  ASSERT_TRUE(PumpUntil([&] { return received.size() >= 9; }, 3s))
      << "took \"" << received << "\"; " << device.InQueue() << " bytes still in the device";
  PumpFor(20ms);
  EXPECT_EQ(received, "abc\r\nde\r\n");
  EXPECT_EQ(port->RxCount(), 0u);
}

// Modes switch at random while a far-end thread keeps delivering; the
// handler takes random amounts. The stream must come out whole and in order.
TEST_F(ReceiveModeTest, ModeSwitchesWhileDataFlowsLoseAndRepeatNothing) {
  // The seed is printed with a failure, so the same data and choices can be used again; the timing
  // of the threads still differs from run to run.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Letters with a line end about every 64 bytes.
  std::string stream(size_t{1} << 18, '\0');
  for (char& byte : stream) {
    const uint32_t pick = rng() % 64;
    byte = pick == 0 ? '\n' : static_cast<char>('a' + pick % 26);
  }
  port->SetLineEnd("\n");
  port->SetOnDataAvailable([&](TObject*) {
    const uint32_t count = port->RxCount();
    // A count of 0 would also make the modulo below divide by zero.
    if (count == 0) return;
    // Asks for 1 to 2 * count bytes. With 5 announced that is 1 to 10, so partial takes, exact
    // takes and requests beyond the announced count all occur.
    std::string bytes(1 + rng() % (2 * count), '\0');
    bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
    received += bytes;
  });
  OpenPort();

  std::mutex lock;
  std::condition_variable progress;
  size_t taken = 0;
  bool stop = false;
  std::atomic<bool> fed{false};
  // The feeder has a generator of its own, because std::mt19937 may not be used by two threads at
  // once without a lock. Drawing from it changes the captured copy, hence mutable.
  std::thread feeder([&, feed = std::mt19937(seed + 1)]() mutable {
    size_t sent = 0;
    while (sent < stream.size()) {
      const size_t size = std::min<size_t>(stream.size() - sent, 1 + feed() % 512);
      // Delivered without holding the lock, so the owner thread can report its progress meanwhile.
      device.Deliver(stream.data() + sent, size);
      sent += size;
      // Keeps about 2 KiB ahead of the reader, so that the switches meet data
      // in every state; a reader that needs another arrival gets one soon.
      std::unique_lock guard(lock);
      // With 5000 bytes sent, the feeder goes on once 2952 have been taken. It also goes on after
      // 50 ms, since a line or portion may need more data before it can be announced.
      progress.wait_for(guard, 50ms, [&] { return stop || taken + 2048 >= sent; });
      if (stop) break;
    }
    fed = true;
  });
  const auto tellFeeder = [&] {
    {
      std::lock_guard guard(lock);
      // received belongs to this thread alone, so its size is copied under the lock for the feeder
      // to read.
      taken = received.size();
    }
    progress.notify_all();
  };
  const std::vector<Mode> modes = {Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout};
  const bool allFed = PumpUntil(
      [&] {
        tellFeeder();
        // The switch sits in the condition, so it happens again each time PumpUntil evaluates it,
        // between rounds of message handling.
        SwitchTo(*port, modes[rng() % modes.size()]);
        return fed.load();
      },
      60s);
  {
    std::lock_guard guard(lock);
    // Set after success as well as after a timeout, so the feeder leaves its wait in both cases.
    // The ASSERT comes after the join, because returning with a joinable thread would end the
    // process.
    stop = true;
  }
  progress.notify_all();
  feeder.join();
  ASSERT_TRUE(allFed);

  // Bytes that a raw announcement left in the device when a switch to a
  // buffered mode overtook it come out with the next arrival.
  SwitchTo(*port, Mode::Raw);
  // The extra byte is part of the expected stream too, so the comparison stays exact.
  stream += '.';
  device.Deliver(".");
  ASSERT_TRUE(PumpUntil(
      [&] {
        // Takes what is counted without relying on the handler, which asks for random amounts and
        // may leave a rest that is not announced again.
        while (port->RxCount() != 0) {
          std::string bytes(port->RxCount(), '\0');
          bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
          if (bytes.empty()) break;  // announced, yet nothing to take: fails below
          received += bytes;
        }
        return received.size() >= stream.size();
      },
      10s))
      << received.size() << " of " << stream.size() << " bytes came out";
  // The sizes must agree before std::mismatch runs, because it walks the length of received
  // through stream without a check. Comparing with == inside EXPECT_TRUE keeps 256 KiB of text out
  // of the failure message.
  ASSERT_EQ(received.size(), stream.size());
  EXPECT_TRUE(received == stream) << "first difference at byte "
                                  << std::mismatch(received.begin(), received.end(), stream.begin()).first -
                                         received.begin();
}

// In raw mode the application may take announced bytes at any time, also
// outside the notifications, while the thread looks at the device for new
// ones. Each arrival must be announced: the far end writes only a little
// ahead of the reader, so a byte left in the device unannounced stalls it.
TEST_F(ReceiveModeTest, RawTakesOutsideTheNotificationsLeaveNothingUnannounced) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::string stream(size_t{1} << 19, '\0');
  for (char& byte : stream) byte = static_cast<char>(rng());
  // The handler takes part, the owner's loop the rest.
  port->SetOnDataAvailable([&](TObject*) {
    std::string bytes(rng() % (port->RxCount() + 1), '\0');
    bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
    received += bytes;
  });
  OpenPort();

  constexpr size_t kAhead = 256;
  std::atomic<size_t> delivered{0};
  std::atomic<size_t> taken{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> done{false};
  std::thread farEnd([&, feed = std::mt19937(seed + 1)]() mutable {
    while (delivered < stream.size() && !stalled) {
      const size_t size = std::min<size_t>(stream.size() - delivered, 1 + feed() % 64);
      const size_t at = delivered.fetch_add(size);  // counted first: RxCount never runs ahead
      device.Deliver(stream.data() + at, size);
      const auto deadline = Clock::now() + 3s;
      while (taken + kAhead < delivered && !stalled) {
        if (Clock::now() > deadline) stalled = true;
        std::this_thread::yield();
      }
    }
    done = true;
  });
  bool overCounted = false;
  // A stall is 3 s without progress, which the far end sees; a loaded
  // machine may take long for the whole stream without stalling.
  const auto deadline = Clock::now() + 100s;
  while (!done && !stalled && Clock::now() < deadline) {
    port->ProcessMessages();
    const uint32_t count = port->RxCount();
    if (count > delivered - received.size()) overCounted = true;
    if (count != 0) {
      std::string bytes(1 + rng() % count, '\0');
      bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
      received += bytes;
    }
    taken = received.size();
  }
  stalled = stalled || !done;
  farEnd.join();
  ASSERT_FALSE(stalled) << "stalled at " << received.size() << " of " << delivered << " bytes, RxCount "
                        << port->RxCount() << ", " << device.InQueue() << " in the device";
  EXPECT_FALSE(overCounted) << "RxCount counted bytes that were taken already";
  ASSERT_TRUE(PumpUntil([&] {
    while (const uint32_t count = port->RxCount()) {
      std::string bytes(count, '\0');
      bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(count)));
      if (bytes.empty()) break;
      received += bytes;
    }
    return received.size() >= stream.size();
  }));
  EXPECT_TRUE(received == stream);
}

}  // namespace
}  // namespace kep
