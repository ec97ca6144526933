// The receive path of a component on a simulated device, driven by the
// input: arrivals with chosen boundaries, Receive of any size inside and
// outside OnDataAvailable, handlers that take nothing, and changes of the
// receive mode, LineEnd and portion size at any point, also inside a handler.
//
// The model: the application takes exactly the bytes that arrived, in order,
// none twice, none lost (after a last arrival in raw mode, which announces
// whatever the device still holds); RxCount never counts more than arrived
// and was not taken; Receive hands out no more than asked or announced; and
// once things have settled (the thread idle, posted notifications handled,
// no timer left over from timeout mode), a line announced in line mode ends
// with LineEnd, and threshold mode announces what is left of its last
// announcement until that has been taken, then a portion of
// RxThresholdAmount bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "kep/sim.h"
#include "pump.h"
#include "uKepComport.h"

namespace {

using namespace std::chrono_literals;
using kepfuzz::Broken;
using kepfuzz::Require;

constexpr int32_t kPort = 31;
constexpr int kMostOperations = 48;
constexpr auto kPatience = 5s;

enum class Mode { Raw, Line, Threshold, Timeout };

// KEP_FUZZ_TRACE=1 prints what the harness does, for reading a finding.
const bool kTrace = std::getenv("KEP_FUZZ_TRACE") != nullptr;

#define KEP_TRACE(...)                             \
  do {                                             \
    if (kTrace) std::fprintf(stderr, __VA_ARGS__); \
  } while (false)

std::string Printable(const std::string& Bytes) {
  std::string text;
  for (char c : Bytes) {
    if (c == '\r')
      text += "\\r";
    else if (c == '\n')
      text += "\\n";
    else if (c >= 0x20 && c < 0x7f)
      text += c;
    else
      text += '.';
  }
  return text;
}

// What a handler does at one notification.
enum Action : int { kTakeAll = -1, kTakeNothing = 0, kSwitchInside = -2, kAskTooMuch = -3 };

class Harness {
 public:
  Harness(kep::os::sim::Device& Device, FuzzedDataProvider& Input)
      : device_(Device), input_(Input) {
    port_.SetPort(kPort);
    port_.SetOnDataAvailable([this](kep::TObject*) { OnDataAvailable(); });
    port_.SetOnBGException([](kep::TObject*, kep::Exception& E) {
      std::fprintf(stderr, "%s\n", E.what());
      Broken("an event handler raised");
    });
  }

  void Run() {
    device_.ClearCalls();
    port_.SetOpen(true);
    WaitUntilIdle(0);
    for (int i = 0; i < kMostOperations && input_.remaining_bytes() > 0; ++i) Step();
    Drain();
    port_.SetOpen(false);
  }

 private:
  void Step() {
    Settle();
    switch (input_.ConsumeIntegralInRange(0, 8)) {
      case 0: Arrive(1); break;
      case 1: Arrive(input_.ConsumeIntegralInRange(2, 3)); break;  // merged into one read or not
      case 2: SwitchTo(static_cast<Mode>(input_.ConsumeIntegralInRange(0, 3))); break;
      case 3:
        port_.SetLineEnd(Bytes(input_.ConsumeIntegralInRange<size_t>(0, 3)));
        KEP_TRACE("line end %s\n", Printable(port_.LineEnd()).c_str());
        lineEndSettled_ = false;
        break;
      case 4:
        port_.SetRxThresholdAmount(input_.ConsumeIntegralInRange(-2, 40));
        KEP_TRACE("amount %d\n", port_.RxThresholdAmount());
        break;
      case 5:
        for (int n = input_.ConsumeIntegralInRange(1, 4); n > 0; --n)
          plan_.push_back(input_.ConsumeIntegralInRange(-3, 20));
        break;
      case 6: Take(input_.ConsumeIntegralInRange(-2, 40)); break;
      case 7:
        // Now and then long enough for a receive timeout to expire, also one
        // left running by another mode's setter; waits are what makes runs
        // slow.
        if (input_.ConsumeIntegralInRange(0, 7) == 0) {
          kep::test::PumpFor(16ms);
          leftoverTimer_ = port_.RxTimeout() > 0;
        } else {
          kep::test::PumpFor(0ms);
        }
        break;
      default: TakeAsString(); break;
    }
  }

  // Arrival bytes: from the input, with line-end bytes made common.
  std::string Bytes(size_t Count) {
    std::string bytes = input_.ConsumeBytesAsString(Count);
    for (char& b : bytes)
      if ((static_cast<uint8_t>(b) & 0xF0) == 0xF0) b = (b & 1) ? '\n' : '\r';
    return bytes;
  }

  // Deliveries, each one arrival, without waiting in between: the thread
  // may read them together or one by one.
  void Arrive(int Deliveries) {
    const size_t waits = device_.CallCount("WaitCommEvent");
    bool delivered = false;
    for (int d = 0; d < Deliveries; ++d) {
      const std::string bytes = Bytes(input_.ConsumeIntegralInRange<size_t>(1, 64));
      if (bytes.empty()) break;
      KEP_TRACE("arrive %s\n", Printable(bytes).c_str());
      arrived_ += bytes;
      device_.Deliver(bytes);
      delivered = true;
    }
    if (delivered) WaitUntilIdle(waits);
  }

  // Until the thread has handled what arrived and waits again. The thread
  // arms its next wait without a message to this one, so the wait looks
  // again at once, yielding, rather than the tests' few milliseconds later:
  // runs are short, and most of their time would go to waiting.
  void WaitUntilIdle(size_t WaitsBefore) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (device_.CallCount("WaitCommEvent") <= WaitsBefore) {
      port_.ProcessMessages();
      if (std::chrono::steady_clock::now() > deadline)
        Broken("the communication thread did not come back to its wait");
      std::this_thread::yield();
    }
  }

  // Handles every posted message; the checks that need a settled state
  // hold again once nothing switched modes inside a handler since.
  void Settle() {
    port_.ProcessMessages();
    switchedInside_ = false;
  }

  void SwitchTo(Mode M) {
    KEP_TRACE("mode %d%s\n", static_cast<int>(M), inHandler_ ? " (in a handler)" : "");
    switch (M) {
      case Mode::Raw:
        port_.SetLineMode(false);
        port_.SetRxThresholdUse(false);
        // Releases the timer, unless another mode's setter ended timeout
        // mode: that leaves the timer, which may still expire once.
        if (port_.RxTimeout() > 0) leftoverTimer_ = false;
        port_.SetRxTimeout(0);
        break;
      case Mode::Line:
        // Already on, nothing changes: the rest of a line found under an
        // earlier LineEnd is still announced first.
        if (!port_.LineMode()) lineEndSettled_ = true;
        port_.SetLineMode(true);
        break;
      case Mode::Threshold:
        // What the switch counts is a first portion, or nothing yet.
        if (!port_.RxThresholdUse()) {
          port_.SetRxThresholdUse(true);
          portionLeft_ = port_.RxCount();
        }
        break;
      case Mode::Timeout:
        port_.SetRxTimeout(input_.ConsumeIntegralInRange(10, 15));
        // Left for another buffered mode, its timer may still expire once.
        leftoverTimer_ = true;
        break;
    }
  }

  bool Settled() const { return !switchedInside_ && !leftoverTimer_; }

  void OnDataAvailable() {
    inHandler_ = true;
    Handle();
    inHandler_ = false;
  }

  void Handle() {
    const uint32_t announced = port_.RxCount();
    KEP_TRACE("notified: RxCount %u, next %s\n", announced,
              Printable(arrived_.substr(taken_, announced)).c_str());
    Require(announced <= arrived_.size() - taken_,
            "RxCount counts only bytes that arrived and were not taken");
    const std::string lineEnd = port_.LineEnd();
    if (Settled() && port_.LineMode() && lineEndSettled_ && !lineEnd.empty() && announced != 0) {
      // The announcement may be the rest of a line taken in part.
      const size_t end = taken_ + announced;
      Require(end >= lineEnd.size() &&
                  arrived_.compare(end - lineEnd.size(), lineEnd.size(), lineEnd) == 0,
              "a line announced in line mode ends with LineEnd");
    }
    if (Settled() && port_.RxThresholdUse() && port_.RxThresholdAmount() >= 1) {
      if (portionLeft_ != 0)
        Require(announced == portionLeft_,
                "threshold mode announces the rest of a portion taken in part");
      else
        Require(announced == static_cast<uint32_t>(port_.RxThresholdAmount()),
                "a portion in threshold mode has RxThresholdAmount bytes");
    }
    if (port_.RxThresholdUse()) portionLeft_ = announced;

    const int action = plan_.empty() ? kTakeAll : plan_.front();
    if (!plan_.empty()) plan_.pop_front();
    switch (action) {
      case kTakeAll: Take(static_cast<int32_t>(announced)); break;
      case kTakeNothing: break;
      case kSwitchInside:
        switchedInside_ = true;
        SwitchTo(static_cast<Mode>(input_.ConsumeIntegralInRange(0, 3)));
        Take(static_cast<int32_t>(port_.RxCount()));
        break;
      case kAskTooMuch: Take(static_cast<int32_t>(announced) + 5); break;
      default: Take(action); break;
    }
  }

  // Outside a synchronous notification the thread may announce more at any
  // moment, so "no more than announced" is checked inside line and threshold
  // notifications only, which the thread sends and waits for.
  void Take(int32_t Len) {
    const uint32_t announced = port_.RxCount();
    const bool announcementStill =
        inHandler_ && Settled() && (port_.LineMode() || port_.RxThresholdUse());
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(Len, 1)));
    const uint32_t got = port_.Receive(buffer.data(), Len);
    KEP_TRACE("  Receive(%d) gave %u\n", Len, got);
    Require(got <= static_cast<uint32_t>(std::max(Len, 0)), "Receive hands out no more than asked");
    if (announcementStill)
      Require(got <= announced, "Receive hands out no more than was announced");
    Check(buffer.data(), got);
  }

  void TakeAsString() {
    const std::u16string text = port_.ReceiveStr();
    std::string bytes;
    for (char16_t c : text) {
      Require(c <= 0xFF, "ReceiveStr gives one character per byte");
      bytes.push_back(static_cast<char>(c));
    }
    Check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  void Check(const uint8_t* Data, size_t Count) {
    Require(taken_ + Count <= arrived_.size(), "nothing is handed out that did not arrive");
    Require(std::memcmp(Data, arrived_.data() + taken_, Count) == 0,
            "bytes are handed out in the order they arrived, none twice, none skipped");
    taken_ += Count;
    portionLeft_ -= static_cast<uint32_t>(std::min<size_t>(portionLeft_, Count));
  }

  // Raw mode and a handler that takes everything; one more arrival has the
  // device announce whatever it holds.
  void Drain() {
    Settle();
    plan_.clear();
    SwitchTo(Mode::Raw);
    Settle();
    const size_t waits = device_.CallCount("WaitCommEvent");
    arrived_ += "Z";
    device_.Deliver("Z");
    WaitUntilIdle(waits);
    kep::test::PumpUntil([&] { return taken_ == arrived_.size(); }, kPatience);
    Require(taken_ == arrived_.size(), "every byte that arrived reaches the application");
    Require(device_.InQueue() == 0, "the device holds nothing more");
  }

  kep::os::sim::Device& device_;
  FuzzedDataProvider& input_;
  kep::TKepComPort port_{nullptr};
  std::string arrived_;
  size_t taken_ = 0;
  std::deque<int> plan_;
  bool switchedInside_ = false;
  bool leftoverTimer_ = false;
  bool lineEndSettled_ = false;  // LineEnd unchanged since line mode was last switched on
  bool inHandler_ = false;
  // Threshold mode: bytes announced and not yet taken.
  uint32_t portionLeft_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static kep::os::sim::Device device(kPort);
  FuzzedDataProvider input(Data, Size);
  Harness(device, input).Run();
  return 0;
}
