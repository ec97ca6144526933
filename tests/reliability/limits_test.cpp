// The size limits of the receive and the transmit path, reached on a
// simulated device: a receive buffer at its cap leaves the rest in the device,
// says so through OnError and reads on once the application has made room;
// Send refuses what would take the bytes waiting to be sent past the cap, so
// that a transfer interrupted at the limit keeps everything it accepted.
//
// Each case moves 2 GiB and holds as much in memory; the sanitizer builds
// would take minutes for it, so the cases run in the normal build only, one
// at a time (their CTest resource lock).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../soak/soak_stream.h"
#include "component_fixture.h"
#include "kep/sim.h"
#include "pump.h"
#include "receive_mode.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using kepsoak::SoakStream;
using kepsoak::StreamChecker;
using test::KepErrorOf;
using test::Mode;
using test::PumpUntil;

// What the buffers' Integer positions address.
constexpr uint64_t kCap = INT32_MAX;
constexpr size_t kPiece = size_t{64} << 20;
constexpr uint64_t kSeed = 0x11117;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEP_SKIP_GIGABYTES() GTEST_SKIP() << "2 GiB per case: the normal build only"
#else
#define KEP_SKIP_GIGABYTES() (void)0
#endif

// ---- receiving ---------------------------------------------------------------------

// The far end: delivers the stream in pieces of 1 MiB, never more than a few
// pieces ahead of the port while the port reads.
class FarEnd {
 public:
  FarEnd(os::sim::Device& Device, uint64_t Total) : thread_([this, &Device, Total] { Run(Device, Total); }) {}
  ~FarEnd() {
    stop_ = true;
    thread_.join();
  }
  bool Done() const { return done_.load(); }

 private:
  void Run(os::sim::Device& Device, uint64_t Total) {
    constexpr size_t kStep = size_t{1} << 20;
    std::vector<uint8_t> piece(kStep);
    const SoakStream stream(kSeed);
    for (uint64_t at = 0; at < Total && !stop_;) {
      // Up to the cap the port reads on; what comes after it may pile up.
      if (at < kCap && Device.InQueue() > 8 * kStep) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      const size_t size = static_cast<size_t>(std::min<uint64_t>(kStep, Total - at));
      stream.Fill(at, piece.data(), size);
      Device.Deliver(piece.data(), size);
      at += size;
    }
    done_ = true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Overflow {
  const char* name;
  Mode mode;
};

class ReceiveBufferCap : public test::SimPortTest, public ::testing::WithParamInterface<Overflow> {
 protected:
  // The handler takes everything announced, in pieces.
  void TakeAnnounced() {
    uint32_t count;
    while ((count = port->RxCount()) != 0) {
      const uint32_t got = port->Receive(scratch_.data(), static_cast<int32_t>(std::min<size_t>(count, kPiece)));
      if (got == 0) return;
      checker_.Check(scratch_.data(), got);
    }
  }

  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kPiece);
  StreamChecker checker_{kSeed};
  std::vector<uint32_t> errors_;
};

// Beyond the cap the bytes wait in the device; the buffer reads on once the
// application has taken enough, without another arrival.
TEST_P(ReceiveBufferCap, LeavesTheRestInTheDeviceReportsItAndLosesNothing) {
  KEP_SKIP_GIGABYTES();
  constexpr uint64_t kExtra = uint64_t{1} << 20;
  switch (GetParam().mode) {
    case Mode::Line:
      port->SetLineEnd(std::string("\0\1\2\3\4\5\6\7", 8));  // not in the stream: a line that never ends
      port->SetLineMode(true);
      break;
    case Mode::Threshold:
      port->SetRxThresholdAmount(INT32_MAX);
      port->SetRxThresholdUse(true);
      break;
    default:
      port->SetRxTimeout(2000);  // longer than any pause of the stream
      break;
  }
  port->SetOnDataAvailable([this](TObject*) { TakeAnnounced(); });
  port->SetOnError([this](TObject*, uint32_t Error) { errors_.push_back(Error); });
  OpenPort();
  FarEnd far(device, kCap + kExtra);

  if (GetParam().mode == Mode::Line) {
    // The line fills the buffer; nothing is announced, nothing read after it.
    ASSERT_TRUE(PumpUntil([&] { return far.Done() && !errors_.empty(); }, 120s));
    PumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(device.InQueue(), kExtra);
    EXPECT_EQ(port->RxCount(), 0u);
    EXPECT_EQ(checker_.Checked(), 0u);
    // Raw mode hands out the buffer, then what waited in the device.
    port->SetLineMode(false);
    ASSERT_TRUE(PumpUntil([&] { return checker_.Checked() == kCap + kExtra; }, 60s))
        << checker_.Checked() << " of " << kCap + kExtra << " bytes taken";
  } else if (GetParam().mode == Mode::Threshold) {
    // The portion is the whole buffer; the rest waits for the next one.
    ASSERT_TRUE(PumpUntil([&] { return checker_.Checked() == kCap && device.InQueue() == 0; }, 120s))
        << checker_.Checked() << " of " << kCap << " bytes taken, " << device.InQueue() << " in the device";
    port->SetRxThresholdUse(false);
    ASSERT_TRUE(PumpUntil([&] { return checker_.Checked() == kCap + kExtra; }, 60s));
  } else {
    // Reading stops at the cap, so the quiet time passes.
    ASSERT_TRUE(PumpUntil([&] { return checker_.Checked() == kCap + kExtra; }, 120s))
        << checker_.Checked() << " of " << kCap + kExtra << " bytes taken";
  }
  EXPECT_FALSE(checker_.FirstMismatch().has_value()) << "at byte " << *checker_.FirstMismatch();
  EXPECT_EQ(errors_, std::vector<uint32_t>{os::CE_RXOVER});
  EXPECT_EQ(device.InQueue(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveBufferCap,
                         ::testing::Values(Overflow{"LineThatNeverEnds", Mode::Line},
                                           Overflow{"ThresholdOfTheCap", Mode::Threshold},
                                           Overflow{"TimeoutNeverQuiet", Mode::Timeout}),
                         [](const ::testing::TestParamInfo<Overflow>& p) { return std::string(p.param.name); });

// ---- sending -----------------------------------------------------------------------

constexpr char kTooMuch[] = "Cannot send: more than 2147483647 bytes would wait to be sent";

enum class Interruption { Close, HangUp };

class TransmitLimit : public test::SimPortTest, public ::testing::WithParamInterface<Interruption> {
 protected:
  TransmitLimit() {
    device.SetAutoDrain(false);
    port->SetTxBuffer(static_cast<uint32_t>(kPiece));
    port->SetOnDataSent([this](TObject*) { ++sent_; });
    port->SetOnError([this](TObject*, uint32_t Error) { errors_.push_back(Error); });
  }

  // Sends the stream from where it stands; the error text of a refusal.
  std::string SendNext(size_t Size) {
    source_.resize(Size);
    SoakStream(kSeed).Fill(accepted_, source_.data(), Size);
    const std::string error =
        KepErrorOf([&] { port->Send(source_.data(), static_cast<int32_t>(Size)); });
    if (error == "<nothing raised>") accepted_ += Size;
    return error;
  }

  std::vector<uint8_t> source_;
  uint64_t accepted_ = 0;
  int sent_ = 0;
  std::vector<uint32_t> errors_;
};

// The first chunk is in the device and the rest waits when the transfer is
// interrupted; what a requeue puts back in front must fit beside it.
TEST_P(TransmitLimit, SendRefusesPastTheCapAndAnInterruptedTransferKeepsEverything) {
  KEP_SKIP_GIGABYTES();
  OpenPort();
  while (accepted_ + kPiece <= kCap) ASSERT_EQ(SendNext(kPiece), "<nothing raised>") << accepted_;
  EXPECT_EQ(SendNext(kPiece), kTooMuch);
  ASSERT_EQ(SendNext(static_cast<size_t>(kCap - accepted_)), "<nothing raised>");
  EXPECT_EQ(SendNext(1), kTooMuch);
  ASSERT_EQ(accepted_, kCap);

  if (GetParam() == Interruption::HangUp) {
    // The write in the device fails; one sent past the transmit buffer
    // would have to go back in front of everything as well.
    device.Hangup();
    port->SetPortOptions({DontUseInternalBuffer});
    EXPECT_EQ(SendNext(1), kTooMuch);
    port->SetPortOptions({});
  }
  port->SetOpen(false);

  StreamChecker checker(kSeed);
  device.SetOnOutput([&](const uint8_t* Data, size_t Len) { checker.Check(Data, Len); });
  device.SetAutoDrain(true);
  OpenPort();
  ASSERT_TRUE(PumpUntil([&] { return sent_ == 1; }, 60s)) << checker.Checked() << " of " << kCap << " bytes sent";
  EXPECT_EQ(checker.Checked(), kCap);
  EXPECT_FALSE(checker.FirstMismatch().has_value()) << "at byte " << *checker.FirstMismatch();
  port->SetOpen(false);
  device.SetOnOutput(nullptr);
}

// A string is sent whole or not at all.
TEST_F(TransmitLimit, SendStrPastTheCapIsRefusedWhole) {
  KEP_SKIP_GIGABYTES();
  OpenPort();
  const std::u16string text(kCap + 1, u'x');
  EXPECT_EQ(KepErrorOf([&] { port->SendStr(text); }), kTooMuch);
  EXPECT_EQ(device.CallCount("WriteFile"), 0u);
  EXPECT_EQ(port->GetFreeOutBuf(), static_cast<int32_t>(kPiece));
}

INSTANTIATE_TEST_SUITE_P(Interruptions, TransmitLimit,
                         ::testing::Values(Interruption::Close, Interruption::HangUp),
                         [](const ::testing::TestParamInfo<Interruption>& p) {
                           return p.param == Interruption::Close ? "Close" : "HangUp";
                         });

}  // namespace
}  // namespace kep
