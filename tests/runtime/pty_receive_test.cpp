// Receiving through a real pseudo-terminal: a long random stream in every
// receive mode arrives unchanged, bytes that arrive while the communication
// thread is busy are announced without further data, and a far end that goes
// away mid-stream ends in one OnError with CE_IOE and an idle, closable port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kep/os.h"
#include "pty_pair.h"
#include "cpu_time.h"
#include "pump.h"
#include "receive_mode.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::OtherThreadsCpuWhilePumping;
using test::PumpFor;
using test::PumpUntil;

constexpr int32_t kPort = 23;

// Sanitizers slow the byte-wise work down tenfold and more.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSoakBytes = size_t{4} << 20;
#else
constexpr size_t kSoakBytes = size_t{64} << 20;
#endif
constexpr size_t kHangUpBytes = kSoakBytes / 16;

// A fresh seed for every run; KEP_TEST_SEED repeats the run whose seed a
// failure reported.
uint64_t RunSeed() {
  if (const char* seed = std::getenv("KEP_TEST_SEED")) return std::strtoull(seed, nullptr, 10);
  return std::random_device{}();
}

// A reproducible stream of random bytes: the writer and the checker each run
// one from the same seed.
class ByteStream {
 public:
  explicit ByteStream(uint64_t Seed) : engine_(Seed) {}
  void Fill(uint8_t* Data, size_t Count) {
    for (size_t i = 0; i < Count; ++i) Data[i] = Next();
  }
  uint8_t Next() {
    if (left_ == 0) {
      word_ = engine_();
      left_ = 8;
    }
    --left_;
    const auto byte = static_cast<uint8_t>(word_);
    word_ >>= 8;
    return byte;
  }

 private:
  std::mt19937_64 engine_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// Compares what arrives with the stream that was sent.
class StreamChecker {
 public:
  explicit StreamChecker(uint64_t Seed) : expected_(Seed) {}
  void Check(const uint8_t* Data, size_t Count) {
    for (size_t i = 0; i < Count; ++i) {
      if (Data[i] != expected_.Next() && !firstMismatch_) firstMismatch_ = checked_ + i;
    }
    checked_ += Count;
  }
  size_t Checked() const { return checked_; }
  std::optional<size_t> FirstMismatch() const { return firstMismatch_; }

 private:
  ByteStream expected_;
  size_t checked_ = 0;
  std::optional<size_t> firstMismatch_;
};

// Whether Got is the start of the stream with at most one gap of at most
// MostGap bytes in it.
bool IsStreamWithOneGap(uint64_t Seed, const std::vector<uint8_t>& Got, size_t MostGap) {
  std::vector<uint8_t> sent(Got.size() + MostGap);
  ByteStream(Seed).Fill(sent.data(), sent.size());
  const auto same = static_cast<size_t>(std::mismatch(Got.begin(), Got.end(), sent.begin()).first - Got.begin());
  if (same == Got.size()) return true;
  for (size_t gap = 1; gap <= MostGap; ++gap) {
    if (std::equal(Got.begin() + static_cast<std::ptrdiff_t>(same), Got.end(),
                   sent.begin() + static_cast<std::ptrdiff_t>(same + gap)))
      return true;
  }
  return false;
}

using test::Mode;
using test::NameOf;

const std::string kLineEnd = "\r\n";  // about every 64 KiB in random bytes
constexpr int32_t kPortion = 3001;
constexpr int32_t kQuietMs = 5;

class PtyReceiveTest : public ::testing::Test {
 protected:
  PtyReceiveTest() : seed_(RunSeed()), checker_(seed_), takes_(seed_ ^ 0x5eed) {
    pty_.MapToPort(kPort);
    port_ = std::make_unique<TKepComPort>(nullptr);
    port_->SetPort(kPort);
    port_->SetBaudRate(115200);
    port_->SetOnError([this](TObject*, uint32_t Error) { errors_.push_back(Error); });
    RecordProperty("seed", std::to_string(seed_));
  }
  ~PtyReceiveTest() override {
    StopWriter();
    port_.reset();
  }

  // Switches into M, with a handler that takes random amounts.
  void EnterMode(Mode M) {
    switch (M) {
      case Mode::Raw: break;
      case Mode::Line:
        port_->SetLineEnd(kLineEnd);
        port_->SetLineMode(true);
        break;
      case Mode::Threshold:
        port_->SetRxThresholdAmount(kPortion);
        port_->SetRxThresholdUse(true);
        break;
      case Mode::Timeout: port_->SetRxTimeout(kQuietMs); break;
    }
    port_->SetOnDataAvailable([this, M](TObject*) {
      // A portion taken in part is announced again with its rest first.
      if (port_->RxThresholdUse()) {
        if (port_->RxCount() != (portionLeft_ != 0 ? portionLeft_ : kPortion)) ++badPortions_;
        portionLeft_ = port_->RxCount();
      }
      // Timeout mode announces once per quiet time: take everything then.
      if (M == Mode::Timeout) {
        while (TakeSome()) {
        }
      } else {
        TakeSome();
      }
    });
  }

  // Bytes in the tty's input queue that nobody has read.
  int QueuedAtTheTty() const {
    int queued = -1;
    ioctl(pty_.SlaveFd(), FIONREAD, &queued);
    return queued;
  }

  // Takes a random amount, sometimes more than announced; false when there
  // was nothing to take.
  bool TakeSome() {
    const uint32_t count = port_->RxCount();
    if (count == 0) return false;
    const uint32_t most = std::min<uint32_t>(2 * count, 1u << 20);
    const auto ask = static_cast<uint32_t>(1 + takes_() % most);
    if (scratch_.size() < ask) scratch_.resize(ask);
    const uint32_t got = port_->Receive(scratch_.data(), static_cast<int32_t>(ask));
    checker_.Check(scratch_.data(), got);
    portionLeft_ -= std::min(portionLeft_, got);
    if (keepTaken_) kept_.insert(kept_.end(), scratch_.data(), scratch_.data() + got);
    if (port_->LineMode()) CheckLine(scratch_.data(), got, got == count);
    {
      std::lock_guard lock(progressLock_);
      taken_ = checker_.Checked();
    }
    progress_.notify_all();
    return got != 0;
  }

  // In line mode an announcement ends right behind the first line end after
  // the previous one. Bytes is what the handler took of it: everything that
  // was announced (Whole) or a first part.
  void CheckLine(const uint8_t* Bytes, size_t Count, bool Whole) {
    std::string window = lineTail_;
    window.append(reinterpret_cast<const char*>(Bytes), Count);
    // The tail is shorter than a line end, so whatever is found ends in Bytes.
    const size_t found = window.find(kLineEnd);
    const bool endsInside = found != std::string::npos;
    if (Whole ? !endsInside || found + kLineEnd.size() != window.size() : endsInside) ++badLines_;
    lineTail_ = window.substr(window.size() - std::min(window.size(), kLineEnd.size() - 1));
    if (Whole) lineTail_.clear();
  }

  // Writes Total bytes of the stream from a thread of its own, in random
  // sizes. With SplitLineEnds a write ends between the bytes of every line
  // end, so that line ends split over two reads are common.
  void StartWriter(size_t Total, bool PauseForTheReader, bool SplitLineEnds,
                   bool HangUpAtTheEnd = false) {
    writer_ = std::thread([this, Total, PauseForTheReader, SplitLineEnds, HangUpAtTheEnd] {
      ByteStream stream(seed_);
      std::minstd_rand sizes(static_cast<uint32_t>(seed_));
      std::vector<uint8_t> pending;  // made, not written yet
      size_t made = 0;
      size_t sent = 0;
      size_t burst = 0;
      while (sent < Total && !stopWriter_.load()) {
        if (pending.empty()) {
          // Log-uniform sizes: many small writes and some large ones.
          const size_t limit = size_t{1} << (sizes() % 17);
          pending.resize(std::min(Total - made, 1 + sizes() % limit));
          stream.Fill(pending.data(), pending.size());
          made += pending.size();
        }
        size_t size = pending.size();
        if (SplitLineEnds) {
          const auto lineEnd = std::search(pending.begin(), pending.end(), kLineEnd.begin(), kLineEnd.end());
          if (lineEnd != pending.end()) size = static_cast<size_t>(lineEnd - pending.begin()) + 1;
        }
        if (!pty_.WriteMaster({reinterpret_cast<const char*>(pending.data()), size}, 10s)) {
          writerFailed_ = true;
          break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        sent += size;
        burst += size;
        // Timeout mode needs quiet times: after a burst, the writer waits
        // until the reader has taken what came before it.
        if (PauseForTheReader && burst >= (size_t{1} << 20)) {
          const size_t before = sent - burst;
          burst = 0;
          std::unique_lock lock(progressLock_);
          if (!progress_.wait_for(lock, 10s, [&] { return taken_ >= before || stopWriter_.load(); })) {
            writerFailed_ = true;
            break;
          }
        }
      }
      if (HangUpAtTheEnd) pty_.HangUp();
      writerDone_.store(true);
    });
  }

  void StopWriter() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard lock(progressLock_);
      stopWriter_ = true;
    }
    progress_.notify_all();
    writer_.join();
  }

  uint64_t seed_;
  test::PtyPair pty_;
  std::unique_ptr<TKepComPort> port_;
  StreamChecker checker_;
  // Everything taken, in order, while keepTaken_ is set.
  bool keepTaken_ = false;
  std::vector<uint8_t> kept_;
  std::mt19937 takes_;
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> errors_;
  std::string lineTail_;  // the last bytes of a line taken in part
  size_t badLines_ = 0;
  size_t badPortions_ = 0;
  uint32_t portionLeft_ = 0;  // threshold mode: announced and not yet taken

  std::thread writer_;
  std::atomic<bool> stopWriter_{false};
  std::atomic<bool> writerDone_{false};
  std::atomic<bool> writerFailed_{false};
  // What the reader has taken, for the writer's pauses.
  std::mutex progressLock_;
  std::condition_variable progress_;
  size_t taken_ = 0;
};

// Bytes that reach the tty while the communication thread is busy, between
// its look at the input queue and its next wait, are an event of their own;
// so is every part of a burst larger than the tty's own queue.
struct Arrival {
  const char* name;
  Mode mode;
  bool fillTheLine;     // later: as much as the line takes, else one short line
  bool beforeTheRead;   // later arrives before the handler takes what was announced
};

void PrintTo(const Arrival& a, std::ostream* os) { *os << a.name; }

class PtyArrivalTest : public PtyReceiveTest, public ::testing::WithParamInterface<Arrival> {};

TEST_P(PtyArrivalTest, BytesArrivingWhileTheThreadIsBusyAreAnnouncedWithoutMoreData) {
  const std::string first = "first\r\n";
  std::string later;
  std::string taken;
  EnterMode(GetParam().mode);
  const auto take = [&] {
    std::string bytes(port_->RxCount(), '\0');
    bytes.resize(port_->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
    taken += bytes;
  };
  port_->SetOnDataAvailable([&](TObject*) {
    if (!later.empty()) return take();
    if (!GetParam().beforeTheRead) take();
    // The thread waits for this handler: what arrives now comes after its
    // look at the queue and before its next wait.
    if (GetParam().fillTheLine) {
      const std::string block(1024, 'x');
      ssize_t written;
      while ((written = write(pty_.MasterFd(), block.data(), block.size())) > 0)
        later.append(block, 0, static_cast<size_t>(written));
      ASSERT_GT(later.size(), 4096u);
    } else {
      later = "later\r\n";
      ASSERT_TRUE(pty_.WriteMaster(later));
    }
    // The bytes are given the time to land: at the tty, or in the device's
    // input queue, into which the thread goes on reading while it waits for
    // this handler (then the tty never shows them). In timeout mode the
    // thread does not wait for the handler and may have read them already.
    if (GetParam().mode != Mode::Timeout) {
      pollfd arrival{pty_.SlaveFd(), POLLIN, 0};
      (void)poll(&arrival, 1, 200);
    }
    if (GetParam().beforeTheRead) take();
  });
  port_->SetOpen(true);
  ASSERT_TRUE(pty_.WriteMaster(first));
  ASSERT_TRUE(PumpUntil([&] { return !later.empty() && taken.size() >= first.size() + later.size(); }))
      << taken.size() << " of " << first.size() + later.size() << " bytes taken; "
      << QueuedAtTheTty() << " bytes wait at the tty";
  EXPECT_TRUE(taken == first + later);
  port_->SetOpen(false);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, PtyArrivalTest,
                         ::testing::Values(Arrival{"RawLine", Mode::Raw, false, false},
                                           Arrival{"LineModeLine", Mode::Line, false, false},
                                           Arrival{"RawFullLine", Mode::Raw, true, false},
                                           Arrival{"TimeoutFullLine", Mode::Timeout, true, false},
                                           Arrival{"RawLineBeforeTheRead", Mode::Raw, false, true},
                                           Arrival{"RawFullLineBeforeTheRead", Mode::Raw, true, true}),
                         [](const ::testing::TestParamInfo<Arrival>& p) { return std::string(p.param.name); });

class PtySoakTest : public PtyReceiveTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(PtySoakTest, RandomStreamArrivesUnchanged) {
  const Mode mode = GetParam();
  EnterMode(mode);
  port_->SetOpen(true);
  const auto started = std::chrono::steady_clock::now();
  StartWriter(kSoakBytes, mode == Mode::Timeout, mode == Mode::Line);

  ASSERT_TRUE(PumpUntil([&] { return writerDone_.load(); }, 60s))
      << "checked " << checker_.Checked() << " of " << kSoakBytes;
  EXPECT_FALSE(writerFailed_.load());
  // Line and threshold mode keep back an incomplete line or portion; raw mode
  // hands out what the buffer still holds, then what the device has.
  port_->SetLineMode(false);
  port_->SetRxThresholdUse(false);
  port_->SetRxTimeout(0);
  ASSERT_TRUE(PumpUntil(
      [&] {
        while (TakeSome()) {
        }
        return checker_.Checked() >= kSoakBytes;
      },
      20s))
      << "checked " << checker_.Checked() << " of " << kSoakBytes << " (" << QueuedAtTheTty() << " bytes wait at the tty)";
  EXPECT_EQ(checker_.Checked(), kSoakBytes);
  EXPECT_FALSE(checker_.FirstMismatch().has_value())
      << "first difference at byte " << *checker_.FirstMismatch() << ", seed " << seed_;
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(badLines_, 0u) << "line announcements that did not end at the first line end";
  EXPECT_EQ(badPortions_, 0u) << "portions of another size than " << kPortion << " or the rest of the last";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  RecordProperty("milliseconds",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  port_->SetOpen(false);
}

INSTANTIATE_TEST_SUITE_P(Modes, PtySoakTest,
                         ::testing::Values(Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout),
                         [](const ::testing::TestParamInfo<Mode>& p) { return NameOf(p.param); });

class PtyHangUpTest : public PtyReceiveTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(PtyHangUpTest, FarEndGoingAwayMidStreamEndsInOneErrorAndAnIdlePort) {
  keepTaken_ = true;
  EnterMode(GetParam());
  port_->SetOpen(true);
  StartWriter(kHangUpBytes, GetParam() == Mode::Timeout, GetParam() == Mode::Line,
              /*HangUpAtTheEnd=*/true);
  ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }, 30s));
  StopWriter();
  EXPECT_FALSE(writerFailed_.load());
  EXPECT_EQ(errors_, (std::vector<uint32_t>{os::CE_IOE}));

  // A thread that kept waiting on the lost line would burn a core.
  const auto cpu = OtherThreadsCpuWhilePumping(200ms);
  EXPECT_LT(cpu, 5ms) << "other threads used " << cpu.count() << " ns after the hang-up";
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(port_->Open());

  port_->SetOpen(false);
  EXPECT_FALSE(port_->Open());
  // Whatever arrived before the line went is the start of the stream. How
  // much that is depends on the machine's speed: a pseudo-terminal drops what
  // its reader had not taken when the far end closes. It flushes its line
  // discipline (4095 bytes at the most) at that moment, and a read under way
  // may still get the bytes behind them: one gap is allowed.
  constexpr size_t kLineDiscipline = 4095;
  EXPECT_TRUE(IsStreamWithOneGap(seed_, kept_, kLineDiscipline))
      << "first difference at byte " << *checker_.FirstMismatch() << ", seed " << seed_;
}

INSTANTIATE_TEST_SUITE_P(Modes, PtyHangUpTest,
                         ::testing::Values(Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout),
                         [](const ::testing::TestParamInfo<Mode>& p) { return NameOf(p.param); });

}  // namespace
}  // namespace kep
