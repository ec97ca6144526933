// TKepDelay and TDelayQueue: immediate and queued delivery, the delay's
// length, Receive restarting it, hostile values, and blocks that stay intact
// while their handler runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "kep/os.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;

// Dispatches the next waiting message of this thread; false when none waits.
bool DispatchOne() {
  // Peeking returns at once when nothing waits, so a test can count messages exactly. Dispatching
  // runs the window procedure before it returns, so what a message delivers is already in sent
  // afterwards.
  os::MSG msg;
  if (!os::PeekMessageW(&msg, nullptr, 0, 0, os::PM_REMOVE)) return false;
  os::DispatchMessageW(&msg);
  return true;
}

// Caller-owned bytes that are not followed by a 0, so that only a queued copy
// can show one after the block.
struct Block {
  // "hello" is stored as the 6 bytes "helloX" while Len() gives 5, so data[5] reads 'X' in the
  // caller's own block and 0 in a queued copy. An empty text still leaves one readable byte.
  explicit Block(std::string text) : bytes(std::move(text) + "X") {}
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(bytes.data()); }
  int32_t Len() const { return static_cast<int32_t>(bytes.size() - 1); }
  std::string bytes;
};

// Taken inside the handler: bytes is a copy, as the record behind a queued block may be reused
// later. The data pointer is kept for comparing addresses and is not to be read after the handler
// returns.
struct Delivery {
  TObject* sender;
  const uint8_t* data;
  std::string bytes;
  uint8_t after;  // the byte that follows the block
};

class DelayTest : public ::testing::Test {
 protected:
  DelayTest() {
    // data[len] lies one past the block, so whatever is sent through this handler needs a readable
    // byte there. Block supplies it for direct deliveries and the queue's closing 0 for copies.
    delay.SetOnSend([this](TObject* sender, uint8_t* data, int32_t len) {
      sent.push_back({sender, data, std::string(reinterpret_cast<char*>(data), len), data[len]});
    });
  }

  // A delay so long that no platform timer fires during a test.
  void NeverExpire() { delay.SetBaudrate(100000000); }

  TKepDelay delay;
  std::vector<Delivery> sent;
  TObject senderA;
  TObject senderB;
};

// With no delay running, Send hands the caller's pointer straight to OnSend and copies nothing.
// The delay starts after that, and its expiry finds an empty queue, so it delivers nothing more.
TEST_F(DelayTest, FirstSendIsDeliveredAtOnceWithTheCallersPointer) {
  Block block("hello");
  EXPECT_FALSE(delay.Delaying());
  delay.Send(&senderA, block.Data(), block.Len());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender, &senderA);
  EXPECT_EQ(sent[0].data, block.Data());
  EXPECT_EQ(sent[0].bytes, "hello");
  EXPECT_TRUE(delay.Delaying());
  EXPECT_EQ(delay.Interval(), 4u);  // 5 x 9600 / 10000
  ASSERT_TRUE(test::PumpUntil([&] { return !delay.Delaying(); }));
  EXPECT_EQ(sent.size(), 1u);
}

// "first" goes out directly and starts a delay of 5 x 9600 div 10000 + 5 = 9 ms. The other three
// blocks fall into it and are queued, the empty one included.
TEST_F(DelayTest, QueuedSendsArriveInOrderAsCopiesEndingInZero) {
  delay.SetDelayTime(5);
  Block first("first"), second("second block"), third(""), fourth("4");
  delay.Send(&senderA, first.Data(), first.Len());
  delay.Send(&senderB, second.Data(), second.Len());
  delay.Send(&senderA, third.Data(), third.Len());
  delay.Send(&senderB, fourth.Data(), fourth.Len());
  EXPECT_EQ(sent.size(), 1u) << "sends during a delay are queued";
  EXPECT_EQ(delay.QueueCount(), 3);

  // Each expiry delivers one block, which starts a delay of its own, so the fourth delivery takes
  // three expiries.
  ASSERT_TRUE(test::PumpUntil([&] { return sent.size() == 4; }));
  const std::pair<TObject*, std::string> expected[] = {
      {&senderA, "first"}, {&senderB, "second block"}, {&senderA, ""}, {&senderB, "4"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].sender, expected[i].first);
    EXPECT_EQ(sent[i].bytes, expected[i].second);
  }
  EXPECT_EQ(sent[0].after, 'X') << "the first block is the caller's own";
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sent[i].after, 0) << "queued copy " << i;
    EXPECT_NE(sent[i].data, second.Data());
  }
  EXPECT_EQ(delay.QueueCount(), 0);
  // The last delivery started a delay as well; the expiry that ends it finds nothing queued.
  ASSERT_TRUE(test::PumpUntil([&] { return !delay.Delaying(); }));
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(DelayTest, WithDelayTimeZeroEachDispatchedTimerMessageDeliversOneBlock) {
  // One byte gives 1 x 100000000 div 10000 = 10000 ms, so the messages dispatched below cannot
  // come from a platform timer that ran out.
  NeverExpire();
  Block a("a"), b("b"), c("c");
  // a is delivered at once and b and c are queued. Three messages then follow: one for b, one for
  // c and one that ends the delay.
  delay.Send(&senderA, a.Data(), a.Len());
  delay.Send(&senderA, b.Data(), b.Len());
  delay.Send(&senderA, c.Data(), c.Len());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(DispatchOne());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, "b");
  ASSERT_TRUE(DispatchOne());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].bytes, "c");
  EXPECT_TRUE(delay.Delaying());
  ASSERT_TRUE(DispatchOne());
  EXPECT_FALSE(delay.Delaying()) << "the first expiry that finds the queue empty ends the delay";
  EXPECT_FALSE(DispatchOne()) << "nothing is left waiting";
}

TEST_F(DelayTest, ReceiveDeliversAtOnceAndRestartsTheDelayWithDelayTime) {
  struct Received {
    TObject* sender;
    const uint8_t* data;
    int32_t len;
  };
  std::vector<Received> received;
  delay.SetOnReceive([&](TObject* sender, uint8_t* data, int32_t len) {
    received.push_back({sender, data, len});
  });
  // Receive takes DelayTime alone and leaves out the block's length: a Send of these 3 bytes would
  // give 3 x 9600 div 10000 + 40 = 42 ms, where 40 is expected here.
  delay.SetDelayTime(40);
  Block reply("ok!");
  delay.Receive(&senderB, reply.Data(), reply.Len());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].sender, &senderB);
  EXPECT_EQ(received[0].data, reply.Data());
  EXPECT_EQ(received[0].len, 3);
  EXPECT_TRUE(delay.Delaying());
  EXPECT_EQ(delay.Interval(), 40u);
  EXPECT_TRUE(sent.empty());

  Block waiting(std::string(100, 'w'));
  // This block arrives during the delay that Receive began. The second Receive is still reported
  // at once, while the queued block stays where it is.
  delay.Send(&senderA, waiting.Data(), waiting.Len());
  EXPECT_EQ(delay.QueueCount(), 1) << "a Receive starts a delay too";
  delay.Receive(&senderB, reply.Data(), reply.Len());
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(delay.Interval(), 40u);
  EXPECT_EQ(delay.QueueCount(), 1) << "queued blocks wait for the restarted delay";
  ASSERT_TRUE(test::PumpUntil([&] { return sent.size() == 1; }));
  // 100 x 9600 div 10000 = 96, plus the DelayTime of 40.
  EXPECT_EQ(delay.Interval(), 136u) << "the delivered block starts its own delay";
}

// Len x Baudrate div 10000 + DelayTime, in 64 bits, clamped to 0 .. 2^31 - 1.
TEST(DelayInterval, FollowsLengthBaudrateAndDelayTime) {
  // The rows cover truncation (5 x 9600 gives 4.8, so 4), a negative DelayTime that only shortens
  // the delay (96 - 50 = 46), and sums outside the range: 96 - 1000 becomes 0, and the largest
  // operands become 2147483647.
  const struct {
    int32_t len;
    int32_t baudrate;
    int32_t delayTime;
    uint32_t interval;
  } cases[] = {
      {100, 9600, 0, 96},
      {100, 9600, 50, 146},
      {5, 9600, 0, 4},
      {5, 9600, 30, 34},
      {0, 9600, 7, 7},
      {100, 19200, 0, 192},
      {1000000, 1000000, 0, 100000000},  // the product leaves 32 bits
      {2147483647, 2147483647, 0, 2147483647},
      {2147483647, 2147483647, 2147483647, 2147483647},
      {100, 9600, -50, 46},
      {100, 9600, -1000, 0},
      {100, -9600, 0, 0},
      {5, 9600, -2147483647 - 1, 0},
  };
  uint8_t unread = 0;  // nothing reads the block: OnSend is not assigned
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " x " << c.baudrate << " + " << c.delayTime);
    // A new delay for each row makes each Send a first one, which is not copied. A Send during a
    // running delay would be queued, and copying c.len bytes would read far beyond the single byte
    // here.
    TKepDelay delay;
    delay.SetBaudrate(c.baudrate);
    delay.SetDelayTime(c.delayTime);
    delay.Send(nullptr, &unread, c.len);
    EXPECT_EQ(delay.Interval(), c.interval);
    EXPECT_TRUE(delay.Delaying());
  }
}

TEST_F(DelayTest, AZeroIntervalFromANegativeDelayTimeEndsAtTheNextMessage) {
  // One byte at 9600 gives 0, and 0 - 1000 is clamped to 0. The first message then delivers b,
  // whose interval is 0 too, and the second ends the delay.
  delay.SetDelayTime(-1000);
  Block a("a"), b("b");
  delay.Send(&senderA, a.Data(), a.Len());
  delay.Send(&senderA, b.Data(), b.Len());
  ASSERT_TRUE(DispatchOne());
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(DispatchOne());
  EXPECT_FALSE(delay.Delaying());
}

TEST_F(DelayTest, AFullMessageQueueStillEndsADelayOfZeroPromptly) {
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine's message queues have no limit to fill";
  NeverExpire();
  // This thread's queue at its limit: the delay's own message is refused.
  while (os::PostThreadMessageW(os::GetCurrentThreadId(), os::WM_USER, 0, 0)) {
  }
  // Confirms that the loop stopped because the queue was full and not through some other failure
  // of the post.
  ASSERT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_QUOTA);
  Block a("a"), b("b");
  // Sent while the queue is still full, so the message this delay posts for itself is refused and
  // b depends on another way for the delay to expire.
  delay.Send(&senderA, a.Data(), a.Len());
  delay.Send(&senderA, b.Data(), b.Len());
  ASSERT_EQ(sent.size(), 1u);
  // Pumping also removes the WM_USER messages posted above, which belong to the thread and to no
  // window.
  ASSERT_TRUE(test::PumpUntil([&] { return sent.size() == 2; }));
  EXPECT_EQ(sent[1].bytes, "b");
  EXPECT_TRUE(test::PumpUntil([&] { return !delay.Delaying(); }));
}

TEST_F(DelayTest, ChangedSettingsApplyToLaterDelaysOnly) {
  Block a(std::string(100, 'a')), b(std::string(100, 'b'));
  delay.Send(&senderA, a.Data(), a.Len());
  EXPECT_EQ(delay.Interval(), 96u);
  delay.SetBaudrate(19200);
  delay.SetDelayTime(5);
  // The delay already running keeps the 96 ms computed when it began, though both settings have
  // changed since.
  EXPECT_EQ(delay.Interval(), 96u);
  delay.Send(&senderA, b.Data(), b.Len());
  ASSERT_TRUE(test::PumpUntil([&] { return sent.size() == 2; }));
  // 100 x 19200 div 10000 = 192, plus the new DelayTime of 5.
  EXPECT_EQ(delay.Interval(), 197u);
}

TEST_F(DelayTest, ALengthOfZeroStartsADelayOfDelayTime) {
  // An empty block is still handed to OnSend, and its interval is 0 x 9600 div 10000 + 12 = 12 ms.
  delay.SetDelayTime(12);
  Block empty("");
  delay.Send(&senderA, empty.Data(), empty.Len());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "");
  EXPECT_EQ(delay.Interval(), 12u);
}

TEST(DelayLifetime, DestroyingWithQueuedBlocksDropsThem) {
  int deliveries = 0;
  auto delay = std::make_unique<TKepDelay>();
  delay->SetDelayTime(5);
  delay->SetOnSend([&](TObject*, uint8_t*, int32_t) { ++deliveries; });
  uint8_t bytes[] = {1, 2, 3};
  // The first block is delivered at once and starts a delay of 2 + 5 = 7 ms; the other two are
  // queued.
  for (int i = 0; i < 3; ++i) delay->Send(nullptr, bytes, 3);
  EXPECT_EQ(delay->QueueCount(), 2);
  delay.reset();
  // Two more deliveries 7 ms apart would need about 14 ms, so a timer or message that survived the
  // delay would show up within 30 ms.
  test::PumpFor(30ms);
  EXPECT_EQ(deliveries, 1);
}

// A handler that sends while its queued block is being delivered: the new
// block is queued, and the one being delivered stays as it was.
TEST_F(DelayTest, ABlockStaysIntactWhileItsHandlerSendsMore) {
  NeverExpire();
  // Both are longer than the blocks being delivered, so writing one into a record still in use
  // would visibly damage it.
  std::vector<std::string> intruders = {"a longer intruding block", "another intruder"};
  std::vector<std::string> seenAfterSending;
  delay.SetOnSend([&](TObject*, uint8_t* data, int32_t len) {
    const std::string before(reinterpret_cast<char*>(data), len);
    sent.push_back({nullptr, data, before, data[len]});
    // Only the two original queued blocks send an intruder; if intruders sent more, the queue
    // would not drain in four messages.
    if (before == "second" || before == "third") {
      // This block is gone when the branch ends, so its later delivery can only come from the
      // queue's copy.
      Block intruder(intruders[before == "second" ? 0 : 1]);
      delay.Send(&senderB, intruder.Data(), intruder.Len());
      // Read again through data after the nested Send, to show that neither the bytes nor the
      // closing 0 have changed.
      seenAfterSending.push_back(std::string(reinterpret_cast<char*>(data), len) +
                                 (data[len] == 0 ? "" : "<unterminated>"));
    }
  });
  Block first("first"), second("second"), third("third");
  delay.Send(&senderA, first.Data(), first.Len());
  delay.Send(&senderA, second.Data(), second.Len());
  delay.Send(&senderA, third.Data(), third.Len());
  // The four messages deliver second, third and the two intruders in the order they were queued;
  // with first, delivered directly, that makes five.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(DispatchOne());
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(seenAfterSending, (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(sent[3].bytes, intruders[0]);
  EXPECT_EQ(sent[4].bytes, intruders[1]);
  EXPECT_EQ(sent[4].after, 0);
}

TEST_F(DelayTest, RefusesNegativeLengthsAndMissingData) {
  std::vector<int32_t> receivedLens;
  delay.SetOnReceive([&](TObject*, uint8_t*, int32_t len) { receivedLens.push_back(len); });
  Block block("abc");
  // True only for an EKepComPort with this exact text. An exception of another type passes through
  // and fails the test.
  auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const EKepComPort& e) {
      return std::string(e.what()) == "Invalid value";
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { delay.Send(&senderA, block.Data(), -1); }));
  EXPECT_TRUE(refused([&] { delay.Send(&senderA, nullptr, 3); }));
  EXPECT_TRUE(refused([&] { delay.Receive(&senderA, block.Data(), -2147483647 - 1); }));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(receivedLens.empty());
  // The checks come before delivery and before the delay starts, so a refused call leaves no
  // trace.
  EXPECT_FALSE(delay.Delaying());

  delay.Send(&senderA, block.Data(), block.Len());
  // With a delay running Send would take the queueing path, which must refuse the length as well.
  EXPECT_TRUE(refused([&] { delay.Send(&senderA, block.Data(), -5); }));
  EXPECT_EQ(delay.QueueCount(), 0) << "nothing is queued for a refused block";
}

TEST_F(DelayTest, AnExceptionFromOnSendStillStartsTheNextDelay) {
  NeverExpire();
  delay.SetOnSend([&](TObject*, uint8_t* data, int32_t len) {
    const std::string bytes(reinterpret_cast<char*>(data), len);
    sent.push_back({nullptr, data, bytes, 0});
    if (bytes == "bad") throw Exception("handler failed");
  });
  Block first("first"), bad("bad"), next("next");
  // first is delivered directly, so bad and next are queued and the exception is raised inside a
  // dispatched message, not in a Send called by the test.
  delay.Send(&senderA, first.Data(), first.Len());
  delay.Send(&senderA, bad.Data(), bad.Len());
  delay.Send(&senderA, next.Data(), next.Len());
  // The exception stops at the window procedure, as it must not unwind
  // through user32, and reaches the framework's handler.
  std::vector<std::string> reported;
  SetWndExceptionHandler([&](Exception& e) { reported.push_back(e.what()); });
  EXPECT_NO_THROW(DispatchOne());
  EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
  // This message exists only if the delay after bad was started although its handler threw.
  ASSERT_TRUE(DispatchOne());
  // The installed handler refers to the local reported, so it must be replaced before this test
  // ends.
  SetWndExceptionHandler(nullptr);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].bytes, "next");
}

// ---- the queue ------------------------------------------------------------------

TEST(DelayQueue, PopsOldestFirstAndReusesRecycledRecordsOldestFirst) {
  TDelayQueue queue;
  EXPECT_EQ(queue.Pop(), nullptr);
  const uint8_t big[] = "0123456789";
  queue.Push(nullptr, big, 10);
  queue.Push(nullptr, big, 2);
  EXPECT_EQ(queue.Count(), 2);
  // A popped record is lent, not given away: the caller may read it until it passes it to Recycle,
  // and no push may reuse it before then.
  const PDataRec first = queue.Pop();
  const PDataRec second = queue.Pop();
  EXPECT_EQ(first->Len, 10);
  // Size counts the buffer with room for the closing 0: 10 + 1.
  EXPECT_EQ(first->Size, 11);
  EXPECT_EQ(second->Len, 2);
  EXPECT_EQ(queue.Count(), 0);

  // Not recycled yet: a push cannot take either.
  queue.Push(nullptr, big, 1);
  const PDataRec third = queue.Pop();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first->Data), 10), "0123456789");

  queue.Recycle(first);
  queue.Recycle(second);
  // Needs 3 + 1 bytes, which fit in the 11 that first already has.
  queue.Push(nullptr, big, 3);
  const PDataRec reused = queue.Pop();
  EXPECT_EQ(reused, first) << "the record released first is reused first";
  EXPECT_EQ(reused->Size, 11) << "a buffer never shrinks";
  EXPECT_EQ(reused->Len, 3);
  // The record's earlier content had '3' at this place, so the 0 must have been written by the new
  // push.
  EXPECT_EQ(reused->Data[3], 0);
  TDataRec foreign{};
  EXPECT_THROW(queue.Recycle(&foreign), EListError) << "only popped records are recycled";
  queue.Recycle(reused);
  queue.Recycle(third);
  EXPECT_THROW(queue.Recycle(third), EListError) << "recycled twice";
  queue.Push(nullptr, big, 1);  // left queued: the destructor frees it
}

TEST(DelayQueue, RefusesNegativeLengths) {
  TDelayQueue queue;
  const uint8_t byte = 1;
  // The length is checked before anything is queued, so the count stays 0.
  EXPECT_THROW(queue.Push(nullptr, &byte, -1), EKepComPort);
  EXPECT_EQ(queue.Count(), 0);
}

}  // namespace
}  // namespace kep
