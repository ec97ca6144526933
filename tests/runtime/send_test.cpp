// Sending: chunked writes paced by the device's transmit-empty reports, on a
// simulated device whose output queue drains only when the test says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::CallsOf;
using test::KepErrorOf;
using test::PumpUntil;

// n bytes that differ from their neighbours and from another seed's.
std::string Pattern(size_t n, uint8_t seed) {
  // The step of 7 modulo 251 repeats only every 251 bytes, and 8192 is no multiple of 251, so a
  // chunk that is lost, doubled or swapped shows up in a byte comparison. Seed 1 starts 1, 8, 15.
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

// Records what the component reports: every OnSendProgress count in progress and the number of
// OnDataSent events in sent. Tests steer a transfer by sending, letting the device drain, and
// pumping messages until the report arrives.
class SendTest : public test::SimPortTest {
 protected:
  SendTest() {
    // With automatic draining the bytes would leave by themselves, and no test could look at a
    // transfer between two chunks.
    device.SetAutoDrain(false);
    port->SetOnSendProgress([this](TObject* sender, int32_t count) {
      EXPECT_EQ(sender, port.get());
      progress.push_back(count);
      // The hook runs after the count is stored, so inside it progress.size() already includes the
      // current report.
      if (onProgress) onProgress();
    });
    port->SetOnDataSent([this](TObject* sender) {
      EXPECT_EQ(sender, port.get());
      ++sent;
      if (onSent) onSent();
    });
  }

  uint32_t Send(const std::string& bytes) {
    return port->Send(bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  // The sizes of every device write so far.
  std::vector<int32_t> Writes() const {
    // The list covers only the calls since the last device.ClearCalls(), which is how tests look
    // at the writes of one phase alone.
    std::vector<int32_t> sizes;
    for (const auto& call : CallsOf(device, "WriteFile")) sizes.push_back(static_cast<int32_t>(call.arg1));
    return sizes;
  }

  // Lets the device send what it holds and pumps until the component has
  // heard of it.
  bool DrainAndPump() {
    // The count is taken before the drain, so that a report arriving at any moment after it is
    // noticed.
    const size_t before = progress.size();
    device.Drain();
    const bool heard = PumpUntil([&] { return progress.size() > before; });
    EXPECT_TRUE(heard);
    return heard;
  }

  // Drains until the transfer has ended. Only a send that bypasses the
  // transmit buffer puts a second write into the device.
  void DrainToTheEnd() {
    const int before = sent;
    // The bound of 100 rounds ends the loop if OnDataSent never comes; 20000 bytes in chunks of
    // 8192 need only three.
    for (int round = 0; round < 100 && sent == before; ++round) {
      if (!port->PortOptions().Contains(DontUseInternalBuffer)) {
        EXPECT_LE(device.PendingWrites(), 1u);
      }
      // Without a report further rounds would only wait in vain, so the first failed one ends the
      // loop.
      if (!DrainAndPump()) return;
    }
  }

  std::vector<int32_t> progress;
  int sent = 0;
  std::function<void()> onProgress;  // run inside OnSendProgress
  std::function<void()> onSent;      // run inside OnDataSent
};

// Waits until a message that the communication thread posts is in the queue,
// without handling it.
bool WaitForPosted(os::UINT message) {
  // A steady clock keeps the five-second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  os::MSG msg;
  // PM_NOREMOVE leaves the message queued, so the test can close the port first and have the
  // message handled afterwards.
  while (!os::PeekMessageW(&msg, nullptr, message, message, os::PM_NOREMOVE)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps for at most 5 ms at a time, so the deadline is checked again even if no message
    // comes.
    os::MsgWaitForMultipleObjects(0, nullptr, os::FALSE, 5, os::QS_POSTMESSAGE);
  }
  return true;
}

TEST_F(SendTest, NothingToSendOnAnOpenPortReturnsZero) {
  OpenPort();
  const char bytes[4] = {1, 2, 3, 4};
  // A zero length, a negative length and a null pointer each count as nothing to send: the result
  // is 0, nothing is raised and no write reaches the device.
  EXPECT_EQ(port->Send(bytes, 0), 0u);
  EXPECT_EQ(port->Send(bytes, -5), 0u);
  EXPECT_EQ(port->Send(nullptr, 4), 0u);
  port->SendStr(u"");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(SendTest, EverySendOnAClosedPortRaises) {
  const char byte = 0;
  const std::function<void()> calls[] = {
      [&] { port->Send(&byte, 1); },
      [&] { port->Send(&byte, 0); },  // the test for an open port comes first
      [&] { port->SendChar(u'a'); },
      [&] { port->SendStr(u""); },
  };
  // The sends with nothing in them raise here too, while on an open port they are quietly ignored.
  for (const auto& call : calls) EXPECT_EQ(KepErrorOf(call), "Port not open");
  EXPECT_EQ(device.CallCount(), 0u);
}

TEST_F(SendTest, SmallSendIsOneWriteThenProgressAndDataSent) {
  OpenPort();
  const std::string data = Pattern(100, 1);
  EXPECT_EQ(Send(data), 100u);
  EXPECT_EQ(Writes(), std::vector<int32_t>{100});
  // The write has been handed over but not drained, so all 100 bytes still stand in the device's
  // output queue.
  EXPECT_EQ(device.OutQueue(), 100u);
  DrainAndPump();
  EXPECT_EQ(progress, std::vector<int32_t>{100});
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), data);
}

TEST_F(SendTest, LargeSendLeavesInChunksOfTxBuffer) {
  OpenPort();
  const std::string data = Pattern(20000, 2);
  EXPECT_EQ(Send(data), 20000u);
  // Send accepts all 20000 bytes, but only the first 8192 go to the device; the other 11808 wait
  // for transmit-empty reports.
  EXPECT_EQ(Writes(), std::vector<int32_t>{8192});
  DrainAndPump();
  DrainAndPump();
  // After two reports 16384 bytes are out and the last 3616 are in the device, so the transfer has
  // not ended yet.
  EXPECT_EQ(sent, 0);
  DrainAndPump();
  EXPECT_EQ(Writes(), (std::vector<int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(progress, (std::vector<int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), data);
}

// Some USB drivers never report EV_TXEMPTY: each write's own end moves the
// transfer on.
TEST_F(SendTest, TransferGoesOnWithoutTransmitEmptyReports) {
  device.SetReportsTxEmpty(false);
  OpenPort();
  const std::string data = Pattern(20000, 3);
  Send(data);
  DrainToTheEnd();
  EXPECT_EQ(progress, (std::vector<int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), data);
}

// A write that ends having taken less (a driver's write time-out left from
// another program): the rest leaves with the next chunk, and progress counts
// what went.
TEST_F(SendTest, ShortWriteSendsItsRestWithTheNextChunk) {
  device.SetWriteLimit(5000);
  OpenPort();
  const std::string data = Pattern(20000, 4);
  Send(data);
  DrainToTheEnd();
  EXPECT_EQ(progress, (std::vector<int32_t>{5000, 5000, 5000, 5000}));
  EXPECT_EQ(Writes(), (std::vector<int32_t>{8192, 8192, 8192, 5000}));
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), data);
}

TEST_F(SendTest, SendWhileSendingAppendsBehindTheWaitingBytes) {
  OpenPort();
  const std::string first = Pattern(100, 3);
  const std::string second = Pattern(50, 4);
  Send(first);
  EXPECT_EQ(Send(second), 50u);
  // The second send is accepted in full but causes no write, because the first is still in the
  // device.
  EXPECT_EQ(Writes(), std::vector<int32_t>{100});
  DrainToTheEnd();
  EXPECT_EQ(progress, (std::vector<int32_t>{100, 50}));
  // Both sends form one transfer, which ends when no bytes are waiting, hence two progress reports
  // but a single OnDataSent.
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), first + second);
}

TEST_F(SendTest, WithoutTheInternalBufferASendWritesAtOnce) {
  port->SetPortOptions({DontUseInternalBuffer});
  OpenPort();
  const std::string waiting = Pattern(20000, 5);
  const std::string urgent = Pattern(100, 6);
  Send(waiting);
  EXPECT_EQ(Send(urgent), 100u);
  // The urgent bytes overtake the 11808 that still wait: they are written beside the first chunk
  // instead of behind the whole transfer.
  EXPECT_EQ(Writes(), (std::vector<int32_t>{8192, 100}));
  DrainAndPump();  // both writes end with one transmit-empty report
  // The one report carries the size of the latest write, 100, not 8292. In this mode the progress
  // counts therefore add up to less than the bytes sent: 100 + 8192 + 3616 is 11908 of 20100.
  EXPECT_EQ(progress, std::vector<int32_t>{100});
  DrainToTheEnd();
  EXPECT_EQ(progress, (std::vector<int32_t>{100, 8192, 3616}));
  EXPECT_EQ(sent, 1);
  test::ExpectSameBytes(device.TakeOutput(), waiting.substr(0, 8192) + urgent + waiting.substr(8192));
}

TEST_F(SendTest, CharactersLeaveAsOneByteEach) {
  struct Case {
    const char* name;
    std::function<void(TKepComPort&)> send;
    std::string bytes;
  };
  // Only the low byte of each UTF-16 unit is sent: U+20AC leaves as AC, U+0141 as 41 and U+0100 as
  // 00. The last expected string needs its explicit length of 3, since it ends in a zero byte that
  // would otherwise cut it short.
  const Case cases[] = {
      {"SendChar euro sign", [](TKepComPort& p) { p.SendChar(u'\u20AC'); }, "\xAC"},
      {"SendChar A", [](TKepComPort& p) { p.SendChar(u'A'); }, "A"},
      {"SendStr AB", [](TKepComPort& p) { p.SendStr(u"AB"); }, "AB"},
      {"SendStr above U+00FF", [](TKepComPort& p) { p.SendStr(u"\u0141\u00FF\u0100"); },
       std::string("\x41\xFF\x00", 3)},
  };
  OpenPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*port);
    // Reading sent after the send is early enough, because nothing can finish before the device
    // drains.
    const int before = sent;
    DrainToTheEnd();
    EXPECT_EQ(sent, before + 1);
    test::ExpectSameBytes(device.TakeOutput(), c.bytes);
  }
}

TEST_F(SendTest, HandlersMaySendAgain) {
  OpenPort();
  const std::string first = Pattern(100, 7);
  const std::string fromProgress = Pattern(10, 8);
  const std::string fromDataSent = Pattern(5, 9);
  onProgress = [&] {
    // Sending on the first report only keeps the handler from feeding the transfer forever. The 10
    // bytes still join the running transfer, so OnDataSent waits for them as well.
    if (progress.size() == 1) Send(fromProgress);
  };
  onSent = [&] {
    if (sent == 1) {
      Send(fromDataSent);
      EXPECT_EQ(Writes().back(), 5);  // idle again: a new transfer starts at once
    }
  };
  Send(first);
  DrainToTheEnd();
  // Each call stops at one OnDataSent: the first covers the 100 and 10 bytes, the second the 5
  // bytes sent from inside that event.
  DrainToTheEnd();
  EXPECT_EQ(progress, (std::vector<int32_t>{100, 10, 5}));
  EXPECT_EQ(sent, 2);
  test::ExpectSameBytes(device.TakeOutput(), first + fromProgress + fromDataSent);
}

TEST_F(SendTest, PurgeTxDropsEverythingOutgoingWithoutAnEvent) {
  OpenPort();
  Send(Pattern(20000, 10));
  device.ClearCalls();
  port->PurgeTx();
  const auto purges = CallsOf(device, "PurgeComm");
  ASSERT_EQ(purges.size(), 1u);
  // TXABORT ends the write in progress and TXCLEAR empties the output queue; both must go in the
  // one call.
  EXPECT_EQ(purges[0].arg1, os::PURGE_TXABORT | os::PURGE_TXCLEAR);
  EXPECT_EQ(device.PendingWrites(), 0u);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(sent, 0);

  // Idle again: the next send is written at once, and nothing purged follows it.
  const std::string next = Pattern(10, 11);
  Send(next);
  EXPECT_EQ(Writes(), std::vector<int32_t>{10});
  DrainToTheEnd();
  EXPECT_EQ(progress, std::vector<int32_t>{10});
  // Bytes still waiting would be written again by a reopen, so closing and opening once more shows
  // that the purge emptied the transmit buffer too.
  port->SetOpen(false);
  OpenPort();
  EXPECT_EQ(device.PendingWrites(), 0u);
  test::ExpectSameBytes(device.TakeOutput(), next);
}

TEST_F(SendTest, ClearTxBufLetsTheChunkInTheDeviceFinish) {
  OpenPort();
  const std::string data = Pattern(20000, 12);
  Send(data);
  // Drops the 11808 bytes that still wait. Unlike PurgeTx it leaves the 8192 in the device alone,
  // so their progress report and an OnDataSent still follow.
  port->ClearTxBuf();
  DrainAndPump();
  EXPECT_EQ(progress, std::vector<int32_t>{8192});
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(Writes(), std::vector<int32_t>{8192});
  test::ExpectSameBytes(device.TakeOutput(), data.substr(0, 8192));
}

TEST_F(SendTest, GetFreeOutBufIsTxBufferLessTheDevicesOutputQueue) {
  port->SetTxBuffer(5000);
  // On a closed port the answer is the whole TxBuffer, given without asking a device.
  EXPECT_EQ(port->GetFreeOutBuf(), 5000);
  EXPECT_EQ(device.CallCount(), 0u);
  OpenPort();
  EXPECT_EQ(port->GetFreeOutBuf(), 5000);
  Send(Pattern(100, 13));
  // 5000 less the 100 bytes that the device still holds.
  EXPECT_EQ(port->GetFreeOutBuf(), 4900);
  DrainAndPump();
  EXPECT_EQ(port->GetFreeOutBuf(), 5000);
}

TEST_F(SendTest, TransmitEmptyReportAfterCloseDoesNothing) {
  OpenPort();
  const std::string data = Pattern(100, 14);
  Send(data);
  device.Drain();
  // The report has to be in the queue before the port closes; otherwise the test would not cover a
  // report that arrives late.
  ASSERT_TRUE(WaitForPosted(WM_DATASENT));
  port->SetOpen(false);
  // Handles the old report now that the port is closed; it must raise neither event.
  port->ProcessMessages();
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(sent, 0);
  // The write had ended: reopening sends nothing again.
  OpenPort();
  EXPECT_EQ(device.PendingWrites(), 0u);
  test::ExpectSameBytes(device.TakeOutput(), data);
}

TEST_F(SendTest, TransferInterruptedByClosingResumesOnReopen) {
  for (const bool firstChunkOut : {false, true}) {
    SCOPED_TRACE(firstChunkOut ? "first chunk sent before the close" : "first chunk in the device");
    const std::string data = Pattern(20000, firstChunkOut ? 15 : 16);
    progress.clear();
    sent = 0;
    OpenPort();
    Send(data);
    if (firstChunkOut) {
      device.Drain();
      // Its report is still waiting when the port closes and reopens.
      ASSERT_TRUE(WaitForPosted(WM_DATASENT));
    }
    port->SetOpen(false);
    // Forgets the write made before the close, so that Writes() shows only what the reopen does.
    device.ClearCalls();
    port->SetOpen(true);
    EXPECT_EQ(Writes(), std::vector<int32_t>{8192});
    DrainToTheEnd();
    EXPECT_EQ(sent, 1);
    // A chunk cut off by the close is written again from its start and gives three reports; a
    // chunk already sent is not repeated and leaves two. The old report must not pass for the end
    // of the new write, or an extra count would appear here.
    const std::vector<int32_t> afterReopen = firstChunkOut ? std::vector<int32_t>{8192, 3616}
                                                           : std::vector<int32_t>{8192, 8192, 3616};
    EXPECT_EQ(progress, afterReopen);
    test::ExpectSameBytes(device.TakeOutput(), data);
    port->SetOpen(false);
  }
}

TEST_F(SendTest, ProgressHandlerExceptionDoesNotStrandTheTransfer) {
  struct Case {
    size_t size;
    size_t writesWhenReported;  // the next chunk is written before the report
    int sentWhenReported;
  };
  // With 100 bytes nothing is left to write, and OnDataSent has already run when the exception is
  // reported. With 20000 the second chunk is already in the device by then, and the transfer is
  // still going on.
  const Case cases[] = {{100, 1, 1}, {20000, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TKepComPort fresh(nullptr);
    fresh.SetPort(kPort);
    int sentHere = 0;
    std::vector<std::string> reports;
    size_t writesAtReport = 0;
    // No real count is -1, so a report that never came cannot pass for zero.
    int sentAtReport = -1;
    // Raises at every chunk, not just once, so the long transfer has to survive three exceptions.
    fresh.SetOnSendProgress([&](TObject*, int32_t) { throw EKepComPort("progress failed"); });
    fresh.SetOnDataSent([&](TObject*) { ++sentHere; });
    fresh.SetOnBGException([&](TObject*, Exception& e) {
      reports.push_back(ToUtf8(e.Message()));
      // Both values are taken inside OnBGException, which shows what had happened before the
      // report rather than by the end of the round.
      writesAtReport = device.CallCount("WriteFile");
      sentAtReport = sentHere;
    });
    fresh.SetOpen(true);
    device.ClearCalls();
    const std::string data = Pattern(c.size, 17);
    fresh.Send(data.data(), static_cast<int32_t>(data.size()));
    for (int round = 0; round < 10 && sentHere == 0; ++round) {
      const size_t before = reports.size();
      device.Drain();
      EXPECT_TRUE(PumpUntil([&] { return reports.size() > before; }));
      if (round == 0) {
        EXPECT_EQ(writesAtReport, c.writesWhenReported);
        EXPECT_EQ(sentAtReport, c.sentWhenReported);
      }
    }
    EXPECT_EQ(sentHere, 1);
    EXPECT_EQ(reports.front(), "progress failed");
    test::ExpectSameBytes(device.TakeOutput(), data);
  }
}

TEST_F(SendTest, FailedWriteReportsAnIoErrorAndLeavesAtTheNextOpen) {
  std::vector<uint32_t> errors;
  port->SetOnError([&](TObject*, uint32_t error) { errors.push_back(error); });
  OpenPort();
  device.Hangup();
  const std::string data = Pattern(100, 18);
  // The result counts the bytes accepted, not those written, so it is 100 even though the write
  // fails.
  EXPECT_EQ(Send(data), 100u);
  EXPECT_TRUE(PumpUntil([&] { return errors.size() >= 2; }));  // the lost device, the write
  for (const uint32_t error : errors) EXPECT_EQ(error, os::CE_IOE);
  EXPECT_EQ(sent, 0);

  port->SetOpen(false);
  EXPECT_FALSE(device.IsOpen());
  device.ClearCalls();
  OpenPort();
  // The failed write did not use up its bytes: they stayed in the transmit buffer, and the next
  // open sends them without another Send.
  EXPECT_EQ(Writes(), std::vector<int32_t>{100});
  DrainToTheEnd();
  EXPECT_EQ(progress, std::vector<int32_t>{100});
  test::ExpectSameBytes(device.TakeOutput(), data);
}

// A write that fails behind one that has ended keeps its bytes when the
// report of the ended one is handled: they leave at the next open.
TEST_F(SendTest, WriteFailingBehindAnEndedOneLeavesAtTheNextOpen) {
  port->SetPortOptions({DontUseInternalBuffer});
  OpenPort();
  const std::string first = Pattern(100, 19);
  const std::string second = Pattern(100, 20);
  Send(first);
  device.Drain();
  ASSERT_TRUE(WaitForPosted(WM_DATASENT));
  Send(second);
  device.Hangup();
  ASSERT_TRUE(PumpUntil([&] { return progress.size() == 1; }));

  port->SetOpen(false);
  device.ClearCalls();
  OpenPort();
  EXPECT_EQ(Writes(), std::vector<int32_t>{100});
  DrainAndPump();
  test::ExpectSameBytes(device.TakeOutput(), first + second);
}

TEST_F(SendTest, PurgeTxAndGetFreeOutBufOnAClosedPortTouchNoDevice) {
  OpenPort();
  Send(Pattern(20000, 19));
  port->SetOpen(false);  // all 20000 bytes wait again
  device.ClearCalls();
  port->PurgeTx();
  EXPECT_EQ(port->GetFreeOutBuf(), 8192);
  EXPECT_EQ(device.CallCount(), 0u);
  OpenPort();
  // Had the purge on the closed port kept the bytes, this open would have written a chunk of 8192.
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(device.TakeOutput().empty());
}

TEST_F(SendTest, CallerMemoryMayBeReusedWhileTheWriteIsPending) {
  port->SetPortOptions({DontUseInternalBuffer});
  OpenPort();
  const std::string first = Pattern(20000, 20);
  const std::string second = Pattern(100, 21);
  const std::string third = Pattern(30000, 22);
  std::string scratch = first;
  Send(scratch);
  // Overwrites the caller's memory while the write is pending; a write that still read from there
  // would send EE bytes.
  scratch.assign(scratch.size(), '\xEE');
  scratch = second;
  Send(scratch);  // a second write in flight beside the first
  scratch.assign(scratch.size(), '\xEE');
  DrainAndPump();  // the next chunk now goes out from the transmit buffer
  scratch = third;
  // 8192 bytes of the third block are written at once, and its other 21808 go behind the 3616 that
  // remain of the first.
  Send(scratch);  // its remainder regrows the transmit buffer under that chunk
  scratch.assign(scratch.size(), '\xEE');
  scratch.clear();
  scratch.shrink_to_fit();
  DrainToTheEnd();
  // The order follows the writes: the first chunk, the second block, the chunk taken from the
  // buffer, the direct start of the third block, then the two remainders of 3616 and 21808 bytes.
  test::ExpectSameBytes(device.TakeOutput(), first.substr(0, 8192) + second + first.substr(8192, 8192) +
                                     third.substr(0, 8192) + first.substr(16384) +
                                     third.substr(8192));
}

}  // namespace
}  // namespace kep
