// Faults, end to end: closing, releasing and setting Open false from inside
// every event handler; a handler that raises in every event; the far end
// hanging up mid-transfer in each direction; closing under heavy traffic in
// each receive mode and reopening at once; destroying a component with
// writes in flight; and an owner thread too busy to take what arrives.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../soak/soak_stream.h"
#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "pty_pair.h"
#include "pump.h"
#include "receive_mode.h"
#include "uKepComport.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using kepsoak::SoakStream;
using kepsoak::StreamChecker;
using test::PumpFor;
using test::PumpUntil;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSimPort = 7;
constexpr int32_t kPtyPort = 41;
constexpr auto kPatience = 10s;
const std::string kSyncCloseText =
    "Cannot close the port inside a synchronous OnDataAvailable: use CloseDelayed";

// Sanitizers slow the byte-wise work down tenfold and more.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStreamBytes = size_t{1} << 20;
#else
constexpr size_t kStreamBytes = size_t{8} << 20;
#endif

// A component that tells when it has been destroyed.
class WatchedPort : public TKepComPort {
 public:
  explicit WatchedPort(bool& Destroyed) : TKepComPort(nullptr), destroyed_(Destroyed) {}
  ~WatchedPort() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

// ---- inside every event handler ---------------------------------------------------

enum class Event {
  RawData,              // sent by the thread, which waits for it
  LineData,             // sent
  ThresholdData,        // sent
  TimeoutData,          // posted when the line was quiet
  DataAfterModeSwitch,  // posted when line mode goes off with unread bytes
  SendProgress,
  DataSent,
  CtsChanged,
  DsrChanged,
  LineError,
  BGException,      // from an OnError handler that raises
  LastDataAtClose,  // the OnDataAvailable that closing a buffered mode gives
};

const char* NameOf(Event E) {
  switch (E) {
    case Event::RawData: return "RawData";
    case Event::LineData: return "LineData";
    case Event::ThresholdData: return "ThresholdData";
    case Event::TimeoutData: return "TimeoutData";
    case Event::DataAfterModeSwitch: return "DataAfterModeSwitch";
    case Event::SendProgress: return "SendProgress";
    case Event::DataSent: return "DataSent";
    case Event::CtsChanged: return "CtsChanged";
    case Event::DsrChanged: return "DsrChanged";
    case Event::LineError: return "LineError";
    case Event::BGException: return "BGException";
    case Event::LastDataAtClose: return "LastDataAtClose";
  }
  return "?";
}

std::string EventName(const ::testing::TestParamInfo<Event>& Info) { return NameOf(Info.param); }

bool IsData(Event E) {
  return E == Event::RawData || E == Event::LineData || E == Event::ThresholdData ||
         E == Event::TimeoutData || E == Event::DataAfterModeSwitch || E == Event::LastDataAtClose;
}

// The OnDataAvailable that the thread sends and waits for.
bool IsSynchronous(Event E) {
  return E == Event::RawData || E == Event::LineData || E == Event::ThresholdData;
}

const Event kEveryEvent[] = {
    Event::RawData,
    Event::LineData,
    Event::ThresholdData,
    Event::TimeoutData,
    Event::DataAfterModeSwitch,
    Event::SendProgress,
    Event::DataSent,
    Event::CtsChanged,
    Event::DsrChanged,
    Event::LineError,
    Event::BGException,
    Event::LastDataAtClose,
};

// A component on a simulated device whose handler for the event under test
// runs the test's code once, at the first time the event comes.
class EventTest : public ::testing::TestWithParam<Event> {
 protected:
  EventTest() {
    setenv("KEP_COM_DEFAULTS", "0", 1);
    owned_ = std::make_unique<WatchedPort>(destroyed_);
    port_ = owned_.get();
    port_->SetPort(kSimPort);
    port_->SetTxBuffer(2);  // a Send of six bytes is three chunks
    port_->SetOnDataAvailable([this](TObject*) {
      // The line under test stays announced until closing gives it again.
      if (event_ == Event::LastDataAtClose && !closing_) return;
      std::string bytes(port_->RxCount(), '\0');
      bytes.resize(port_->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
      received_ += bytes;
      if (IsData(event_)) RunInside();
    });
    port_->SetOnSendProgress([this](TObject*, int32_t) { Happened(Event::SendProgress); });
    port_->SetOnDataSent([this](TObject*) {
      ++dataSent_;
      Happened(Event::DataSent);
    });
    port_->SetOnCtsChanged([this](TObject*, bool) {
      ++lineChanges_;
      Happened(Event::CtsChanged);
    });
    port_->SetOnDsrChanged([this](TObject*, bool) {
      ++lineChanges_;
      Happened(Event::DsrChanged);
    });
    // The test's code runs last in every handler: it may destroy the component.
    port_->SetOnError([this](TObject*, uint32_t) {
      ++lineErrors_;
      if (event_ == Event::BGException) throw Exception("raised to reach OnBGException");
      Happened(Event::LineError);
    });
    port_->SetOnBGException([this](TObject*, Exception& E) {
      bgErrors_.push_back(E.what());
      Happened(Event::BGException);
    });
  }

  ~EventTest() override {
    owned_.reset();
    EXPECT_FALSE(device_.IsOpen());
  }

  void Happened(Event E) {
    if (event_ == E) RunInside();
  }

  void RunInside() {
    if (ran_) return;
    ran_ = true;
    inside_();
  }

  // Opens the port as Event needs it, with Inside as the test's code.
  void Prepare(Event E, std::function<void()> Inside) {
    event_ = E;
    inside_ = std::move(Inside);
    switch (E) {
      case Event::LineData:
      case Event::DataAfterModeSwitch:
      case Event::LastDataAtClose: port_->SetLineMode(true); break;
      case Event::ThresholdData:
        port_->SetRxThresholdAmount(4);
        port_->SetRxThresholdUse(true);
        break;
      case Event::TimeoutData: port_->SetRxTimeout(10); break;
      case Event::CtsChanged:
      case Event::DsrChanged: port_->SetPortOptions({EventCtsDsr}); break;
      case Event::LineError:
      case Event::BGException: port_->SetPortOptions({EventError}); break;
      default: break;
    }
    const size_t waits = device_.CallCount("WaitCommEvent");
    port_->SetOpen(true);
    ASSERT_TRUE(PumpUntil([&] { return device_.CallCount("WaitCommEvent") > waits; }));
  }

  // What the event under test needs to come (once more).
  std::string TriggerBytes() const {
    switch (event_) {
      case Event::LineData: return "line\r\n";
      case Event::ThresholdData: return "abcd";
      case Event::TimeoutData: return "quiet then";
      default: return "raw";
    }
  }

  // Makes the event come. For LastDataAtClose this closes the port; what
  // closing raises is kept in closeError_.
  void Trigger() {
    switch (event_) {
      case Event::RawData:
      case Event::LineData:
      case Event::ThresholdData:
      case Event::TimeoutData: device_.Deliver(TriggerBytes()); break;
      case Event::DataAfterModeSwitch:
        Arrive("no line end");
        port_->SetLineMode(false);
        break;
      case Event::SendProgress:
      case Event::DataSent: port_->Send("abcdef", 6); break;
      case Event::CtsChanged: device_.SetModemStatus(os::MS_CTS_ON); break;
      case Event::DsrChanged: device_.SetModemStatus(os::MS_DSR_ON); break;
      case Event::LineError:
      case Event::BGException: device_.RaiseError(os::CE_FRAME); break;
      case Event::LastDataAtClose:
        Arrive("line\r\n");
        closing_ = true;
        try {
          port_->SetOpen(false);
        } catch (const Exception& e) {
          closeError_ = e.what();
        }
        break;
    }
  }

  // Delivers Bytes and waits until the thread has handled them.
  void Arrive(std::string_view Bytes) {
    const size_t waits = device_.CallCount("WaitCommEvent");
    device_.Deliver(Bytes);
    ASSERT_TRUE(PumpUntil([&] { return device_.CallCount("WaitCommEvent") > waits; }));
  }

  // The test's code inside a handler gives the component to itself: it is
  // destroyed when the posted request is handled.
  void ReleaseInside() {
    owned_.release();
    port_->Release();
  }

  // After the test's code has run, the component goes on working: the event
  // comes again and is handled, and the data of data events arrives whole.
  void ExpectItCarriesOn() {
    const std::string before = received_;
    switch (event_) {
      case Event::DataAfterModeSwitch:
        device_.Deliver("raw");
        EXPECT_TRUE(PumpUntil([&] { return received_ == before + "raw"; })) << received_;
        break;
      case Event::SendProgress:
      case Event::DataSent: {
        ASSERT_TRUE(PumpUntil([&] { return dataSent_ == 1; }));
        port_->Send("ghij", 4);
        EXPECT_TRUE(PumpUntil([&] { return dataSent_ == 2; }));
        EXPECT_EQ(device_.TakeOutput(), "abcdefghij");
        break;
      }
      case Event::CtsChanged:
      case Event::DsrChanged:
        device_.SetModemStatus(0);
        EXPECT_TRUE(PumpUntil([&] { return lineChanges_ == 2; }));
        break;
      case Event::LineError:
      case Event::BGException:
        device_.RaiseError(os::CE_FRAME);
        EXPECT_TRUE(PumpUntil([&] { return lineErrors_ == 2; }));
        break;
      case Event::LastDataAtClose:
        closing_ = false;
        ASSERT_NO_THROW(port_->SetOpen(true));
        Arrive("again\r\n");
        EXPECT_TRUE(PumpUntil([&] { return port_->RxCount() == 7; }));
        break;
      default:
        device_.Deliver(TriggerBytes());
        EXPECT_TRUE(PumpUntil([&] { return received_ == before + TriggerBytes(); })) << received_;
        break;
    }
  }

  os::sim::Device device_{kSimPort};
  bool destroyed_ = false;
  std::unique_ptr<WatchedPort> owned_;
  WatchedPort* port_ = nullptr;  // valid while destroyed_ is false
  Event event_ = Event::RawData;
  std::function<void()> inside_;
  bool ran_ = false;
  bool closing_ = false;
  std::string received_;
  int dataSent_ = 0;
  int lineChanges_ = 0;
  int lineErrors_ = 0;
  std::vector<std::string> bgErrors_;
  std::string closeError_;
};

class InsideEveryHandler : public EventTest {};

TEST_P(InsideEveryHandler, CloseDelayedClosesOnceTheHandlerHasReturned) {
  bool openInside = false;
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), [&] {
    port_->CloseDelayed();
    openInside = port_->Open();
  }));
  Trigger();
  ASSERT_TRUE(PumpUntil([&] { return ran_ && !port_->Open(); }));
  EXPECT_TRUE(openInside);
  EXPECT_FALSE(device_.IsOpen());
  EXPECT_TRUE(bgErrors_.empty() || GetParam() == Event::BGException) << bgErrors_.front();
  EXPECT_EQ(closeError_, "");
  // A request that found the port closed already did nothing; it opens again.
  port_->ProcessMessages();
  ASSERT_NO_THROW(port_->SetOpen(true));
  PumpFor(20ms);
  EXPECT_TRUE(port_->Open());
}

TEST_P(InsideEveryHandler, ReleaseDestroysTheComponentOnceTheHandlerHasReturned) {
  bool aliveInside = false;
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), [&] {
    ReleaseInside();
    aliveInside = !destroyed_;
  }));
  Trigger();
  ASSERT_TRUE(PumpUntil([&] { return destroyed_; }));
  EXPECT_TRUE(aliveInside);
  EXPECT_FALSE(device_.IsOpen());
  PumpFor(20ms);  // nothing of it runs any more
}

// Destroying the component directly (not through Release) inside any of its
// handlers: the handler returns, nothing of the component is touched after it
// (ASan sees no use after free), and the device closes, also when the
// communication thread waits for the handler (it then ends by itself).
TEST_P(InsideEveryHandler, DeletingTheComponentIsSafe) {
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), [&] {
    owned_.release();
    delete port_;
  }));
  Trigger();
  ASSERT_TRUE(PumpUntil([&] { return destroyed_; }));
  EXPECT_TRUE(PumpUntil([&] { return !device_.IsOpen(); }));
  EXPECT_EQ(closeError_, "");
  PumpFor(20ms);  // nothing of it runs any more
}

TEST_P(InsideEveryHandler, OpenFalseClosesUnlessTheThreadWaitsForTheHandler) {
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), [&] { port_->SetOpen(false); }));
  Trigger();
  ASSERT_TRUE(PumpUntil([&] { return ran_; }));
  if (IsSynchronous(GetParam())) {
    // Refused: the thread that waits for this handler could not be stopped.
    ASSERT_TRUE(PumpUntil([&] { return !bgErrors_.empty(); }));
    EXPECT_EQ(bgErrors_.front(), kSyncCloseText);
    EXPECT_TRUE(port_->Open());
    ExpectItCarriesOn();
  } else {
    // Posted events close at once; inside the last delivery of a closing it
    // does nothing, as the port is closing already.
    EXPECT_TRUE(PumpUntil([&] { return !port_->Open(); }));
    EXPECT_FALSE(device_.IsOpen());
    EXPECT_EQ(closeError_, "");
    for (const std::string& error : bgErrors_) EXPECT_EQ(error, "raised to reach OnBGException");
  }
}

INSTANTIATE_TEST_SUITE_P(Events, InsideEveryHandler, ::testing::ValuesIn(kEveryEvent), EventName);

// ---- a handler that raises --------------------------------------------------------

class RaisingHandler : public EventTest {};

TEST_P(RaisingHandler, ReachesOnBGExceptionAndTheComponentCarriesOn) {
  const std::string text = std::string("raised in ") + NameOf(GetParam());
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), [&] { throw Exception(text); }));
  Trigger();
  if (GetParam() == Event::LastDataAtClose) {
    // Closing still closes; then the handler's exception comes out of it.
    EXPECT_EQ(closeError_, text);
    EXPECT_FALSE(port_->Open());
    EXPECT_FALSE(device_.IsOpen());
  } else if (GetParam() == Event::BGException) {
    // What OnBGException itself raises has nowhere to go and is dropped.
    ASSERT_TRUE(PumpUntil([&] { return ran_; }));
    PumpFor(20ms);
    EXPECT_EQ(bgErrors_, std::vector<std::string>{"raised to reach OnBGException"});
  } else {
    ASSERT_TRUE(PumpUntil([&] { return !bgErrors_.empty(); }));
    EXPECT_EQ(bgErrors_.front(), text);
    EXPECT_TRUE(port_->Open());
  }
  ExpectItCarriesOn();
}

INSTANTIATE_TEST_SUITE_P(Events, RaisingHandler, ::testing::ValuesIn(kEveryEvent), EventName);

// ---- the far end of a pseudo-terminal -------------------------------------------------

// Waits up to 50 ms for fd to be ready, so that a loop can look at its stop flag.
bool Ready(int Fd, short Events) {
  pollfd pfd{Fd, Events, 0};
  return poll(&pfd, 1, 50) > 0 && (pfd.revents & Events);
}

// Writes a stream to the master on a thread of its own, in random sizes,
// until Limit bytes are written or it is stopped; then hangs the line up if
// asked to. With a Window it stays no more than that far ahead of the stream
// offset the component has got to (Reached), so that the line goes quiet now
// and then.
class MasterWriter {
 public:
  MasterWriter(test::PtyPair& Pty, uint64_t Seed, uint64_t Limit, bool HangUpAtLimit = false,
               const std::atomic<uint64_t>* Reached = nullptr, uint64_t Window = 0)
      : thread_([this, &Pty, Seed, Limit, HangUpAtLimit, Reached, Window] {
          const SoakStream stream(Seed);
          std::minstd_rand sizes(static_cast<uint32_t>(Seed));
          std::vector<uint8_t> chunk(64 << 10);
          while (written_ < Limit && !stop_) {
            uint64_t most = Limit - written_;
            if (Reached) {
              const uint64_t credit = Reached->load() + Window;
              if (credit <= written_) {
                std::this_thread::sleep_for(1ms);  // the component has yet to take its share
                continue;
              }
              most = std::min(most, credit - written_);
            }
            if (!Ready(Pty.MasterFd(), POLLOUT)) continue;
            const size_t size = std::min<uint64_t>(1 + sizes() % chunk.size(), most);
            stream.Fill(written_, chunk.data(), size);
            const ssize_t put = write(Pty.MasterFd(), chunk.data(), size);
            if (put > 0) written_ += static_cast<uint64_t>(put);
          }
          if (HangUpAtLimit) Pty.HangUp();
          done_ = true;
        }) {}
  ~MasterWriter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Written() const { return written_; }
  bool Done() const { return done_; }

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads what arrives at the master on a thread of its own and checks it
// against a stream from offset From on; hangs the line up once HangUpAfter
// bytes have come, if asked to.
class MasterReader {
 public:
  MasterReader(test::PtyPair& Pty, uint64_t Seed, uint64_t From = 0,
               uint64_t HangUpAfter = UINT64_MAX)
      : checker_(Seed, From), thread_([this, &Pty, HangUpAfter] {
          std::vector<uint8_t> chunk(64 << 10);
          while (!stop_) {
            if (!Ready(Pty.MasterFd(), POLLIN)) continue;
            const ssize_t got = read(Pty.MasterFd(), chunk.data(), chunk.size());
            if (got <= 0) continue;
            std::lock_guard lock(lock_);
            if (!checker_.Check(chunk.data(), static_cast<size_t>(got))) ++mismatches_;
            received_ += static_cast<uint64_t>(got);
            if (received_ >= HangUpAfter) {
              Pty.HangUp();
              return;
            }
          }
        }) {}
  ~MasterReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Received() const {
    std::lock_guard lock(lock_);
    return received_;
  }
  // The stream offset after the last byte that came.
  uint64_t End() const {
    std::lock_guard lock(lock_);
    return checker_.Checked();
  }
  int Mismatches() const {
    std::lock_guard lock(lock_);
    return mismatches_;
  }

 private:
  mutable std::mutex lock_;
  StreamChecker checker_;
  uint64_t received_ = 0;
  int mismatches_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where in a stream the bytes after a gap begin: the first offset from
// Offset on, up to Offset + MaxGap, at which the stream holds Probe. Nothing
// when it holds them nowhere there.
std::optional<uint64_t> Resumes(uint64_t Seed, uint64_t Offset, uint64_t MaxGap,
                                const std::string& Probe) {
  std::string window(MaxGap + Probe.size(), '\0');
  SoakStream(Seed).Fill(Offset, reinterpret_cast<uint8_t*>(window.data()), window.size());
  const size_t at = window.find(Probe);
  if (at == std::string::npos || at > MaxGap) return std::nullopt;
  return Offset + at;
}

// What the component takes, checked against the far end's stream; after a
// close the check resumes where the next bytes are found in the stream, and
// the bytes skipped there are kept as a gap.
class TakenStream {
 public:
  explicit TakenStream(uint64_t Seed) : seed_(Seed), checker_(Seed) {}

  void ExpectGap() { resuming_ = true; }
  // A gap may come anywhere, once, where it shows: the bytes from the first
  // one that differs on are looked for further on in the stream.
  void AllowOneGap() { gapAllowed_ = true; }

  void Take(const uint8_t* Data, size_t Count) {
    if (!resuming_) {
      const uint64_t at = checker_.Checked();
      if (checker_.Check(Data, Count)) return;
      if (!gapAllowed_) {
        ++mismatches_;
        return;
      }
      gapAllowed_ = false;
      const uint64_t differs = *checker_.FirstMismatch();
      checker_ = StreamChecker(seed_, differs);
      resuming_ = true;
      Data += differs - at;
      Count -= static_cast<size_t>(differs - at);
    }
    probe_.append(reinterpret_cast<const char*>(Data), Count);
    if (probe_.size() >= kProbe) Resume();
  }

  // Resolves a gap whose bytes after it are fewer than a probe.
  void Finish() {
    if (resuming_ && !probe_.empty()) Resume();
  }

  // Waiting for the bytes after a gap.
  bool Resuming() const { return resuming_; }
  uint64_t End() const { return checker_.Checked(); }
  int Mismatches() const { return mismatches_; }
  const std::vector<uint64_t>& Gaps() const { return gaps_; }

 private:
  static constexpr size_t kProbe = 64;
  static constexpr uint64_t kMostSkipped = 4 << 20;

  void Resume() {
    resuming_ = false;
    const std::optional<uint64_t> at =
        Resumes(seed_, checker_.Checked(), kMostSkipped, probe_.substr(0, kProbe));
    if (!at) {
      ++mismatches_;
      return;
    }
    gaps_.push_back(*at - checker_.Checked());
    checker_ = StreamChecker(seed_, *at);
    if (!checker_.Check(reinterpret_cast<const uint8_t*>(probe_.data()), probe_.size()))
      ++mismatches_;
    probe_.clear();
  }

  uint64_t seed_;
  StreamChecker checker_;
  bool resuming_ = false;
  bool gapAllowed_ = false;
  std::string probe_;
  std::vector<uint64_t> gaps_;
  int mismatches_ = 0;
};

uint64_t NewSeed() { return std::random_device{}(); }

// ReceiveStr gives one character per byte.
std::string BytesOf(const std::u16string& Text) {
  std::string bytes;
  for (char16_t c : Text) bytes.push_back(static_cast<char>(c));
  return bytes;
}

using test::Mode;
using test::NameOf;
using test::ModeName;

constexpr int32_t kPortion = 1000;

constexpr int32_t kQuietMs = 10;

void SwitchTo(TKepComPort& Port, Mode M) { test::SwitchTo(Port, M, kPortion, kQuietMs); }

// A component on a pseudo-terminal whose handler takes what is announced in
// random sizes and checks it against the far end's stream.
class PtyFaultTest : public ::testing::Test {
 protected:
  PtyFaultTest() : inSeed_(NewSeed()), outSeed_(NewSeed()), taken_(inSeed_), sizes_(inSeed_) {
    RecordProperty("seeds", std::to_string(inSeed_) + " " + std::to_string(outSeed_));
    pty_ = std::make_unique<test::PtyPair>();
    pty_->MapToPort(kPtyPort);
    port_ = std::make_unique<TKepComPort>(nullptr);
    port_->SetPort(kPtyPort);
    port_->SetBaudRate(4000000);
    port_->SetOnDataAvailable([this](TObject*) { TakeAnnounced(); });
    port_->SetOnError([this](TObject*, uint32_t Error) { errors_.push_back(Error); });
    port_->SetOnDataSent([this](TObject*) { ++dataSent_; });
  }
  ~PtyFaultTest() override { port_.reset(); }

  // No more than was announced when it began: in timeout mode the thread
  // announces more as it reads, and a handler that chased it would not
  // return while the far end writes faster than the handler checks.
  void TakeAnnounced() {
    std::vector<uint8_t> bytes;
    for (uint32_t budget = port_->RxCount(); budget != 0;) {
      const uint32_t announced = std::min(port_->RxCount(), budget);
      if (announced == 0) return;
      bytes.resize(1 + sizes_() % announced);
      const uint32_t got = port_->Receive(bytes.data(), static_cast<int32_t>(bytes.size()));
      if (got == 0) return;
      taken_.Take(bytes.data(), got);
      takenBytes_ += got;
      if (!taken_.Resuming()) reached_ = taken_.End();
      budget -= std::min(budget, got);
    }
  }

  // A new pair under the same port number, as when a cable is plugged in again.
  void ReplaceThePair() {
    pty_ = std::make_unique<test::PtyPair>();
    pty_->MapToPort(kPtyPort);
  }

  const uint64_t inSeed_;   // what the far end writes
  const uint64_t outSeed_;  // what the component sends
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<TKepComPort> port_;
  TakenStream taken_;
  std::atomic<uint64_t> takenBytes_{0};
  // How far into the far end's stream the component has got, bytes skipped
  // at a close included; it stands still while the bytes after a gap are
  // looked for.
  std::atomic<uint64_t> reached_{0};
  std::minstd_rand sizes_;
  std::vector<uint32_t> errors_;
  int dataSent_ = 0;
};

// ---- the far end hangs up ------------------------------------------------------------

TEST_F(PtyFaultTest, FarEndHangingUpWhileSendingIsReportedAndTheRestLeavesAtTheNextOpen) {
  std::vector<uint8_t> stream(kStreamBytes);
  SoakStream(outSeed_).Fill(0, stream.data(), stream.size());
  auto reader = std::make_unique<MasterReader>(*pty_, outSeed_, 0, kStreamBytes / 4);
  ASSERT_NO_THROW(port_->SetOpen(true));
  ASSERT_EQ(port_->Send(stream.data(), static_cast<int32_t>(stream.size())), stream.size());

  ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }, kPatience)) << "no error after a hang-up";
  PumpFor(50ms);
  // The thread reports the lost device once; a chunk write issued after the
  // hang-up fails at once, is reported as well and stops the transfer.
  EXPECT_LE(errors_.size(), 2u);
  for (uint32_t error : errors_) EXPECT_EQ(error, os::CE_IOE);
  EXPECT_EQ(dataSent_, 0);
  reader->Stop();
  EXPECT_EQ(reader->Mismatches(), 0);
  const uint64_t before = reader->End();
  EXPECT_GE(before, kStreamBytes / 4);
  port_->SetOpen(false);

  // What the old line did not take goes to the new one, up to the end.
  ReplaceThePair();
  std::string probe;
  test::PtyPair& fresh = *pty_;
  ASSERT_NO_THROW(port_->SetOpen(true));
  ASSERT_TRUE(PumpUntil(
      [&] {
        probe += fresh.ReadMasterFor(1ms);
        return probe.size() >= 64;
      },
      kPatience));
  const std::optional<uint64_t> resumed = Resumes(outSeed_, before, 1 << 20, probe.substr(0, 64));
  ASSERT_TRUE(resumed) << "the new line got bytes from elsewhere in the stream";
  StreamChecker probed(outSeed_, *resumed);
  EXPECT_TRUE(probed.Check(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()));
  // Bytes between the two ended in the old terminal's buffers when it was hung up.
  RecordProperty("bytes lost with the hung-up terminal", std::to_string(*resumed - before));
  MasterReader rest(fresh, outSeed_, *resumed + probe.size());
  ASSERT_TRUE(PumpUntil([&] { return dataSent_ == 1; }, kPatience));
  ASSERT_TRUE(PumpUntil([&] { return rest.End() == kStreamBytes; }, kPatience)) << rest.End();
  EXPECT_EQ(rest.Mismatches(), 0);
}

// The kernel discards what the line discipline holds when the terminal hangs
// up (up to 4095 bytes), and a read already under way then may still get the
// bytes behind them: what arrives is the stream from its start, with at most
// that one gap.
TEST_F(PtyFaultTest, FarEndHangingUpWhileReceivingReportsOnceAndAPrefixArrived) {
  constexpr uint64_t kLineDiscipline = 4095;
  taken_.AllowOneGap();
  auto writer = std::make_unique<MasterWriter>(*pty_, inSeed_, kStreamBytes / 4, true);
  ASSERT_NO_THROW(port_->SetOpen(true));
  ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }, kPatience)) << "no error after a hang-up";
  PumpFor(50ms);
  EXPECT_EQ(errors_, std::vector<uint32_t>{os::CE_IOE});
  writer->Stop();
  taken_.Finish();
  EXPECT_EQ(taken_.Mismatches(), 0);
  ASSERT_LE(taken_.Gaps().size(), 1u);
  for (uint64_t gap : taken_.Gaps()) EXPECT_LE(gap, kLineDiscipline);
  EXPECT_LE(taken_.End(), writer->Written());
  port_->SetOpen(false);

  // A new line under the same number works.
  ReplaceThePair();
  std::string after;
  port_->SetOnDataAvailable([&](TObject*) { after += BytesOf(port_->ReceiveStr()); });
  ASSERT_NO_THROW(port_->SetOpen(true));
  ASSERT_TRUE(pty_->WriteMaster("after"));
  EXPECT_TRUE(PumpUntil([&] { return after == "after"; }, kPatience)) << after;
}

}  // namespace
}  // namespace kep

namespace kep {
namespace {

// ---- closing under heavy traffic, and reopening at once ---------------------------------

class ClosingUnderTraffic : public PtyFaultTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // How far the far end may write ahead of what the component took.
  static constexpr uint64_t kWindow = 1 << 20;

  // Keeps the line busy the other way: a new Send as each transfer ends.
  void SendMore() {
    if (accepted_ >= kStreamBytes) return;
    const size_t size = std::min<uint64_t>(1 + sizes_() % (64 << 10), kStreamBytes - accepted_);
    std::vector<uint8_t> bytes(size);
    SoakStream(outSeed_).Fill(accepted_, bytes.data(), size);
    accepted_ += port_->Send(bytes.data(), static_cast<int32_t>(size));
  }

  uint64_t accepted_ = 0;
};

TEST_P(ClosingUnderTraffic, HandsOutTheStreamInOrderAndSendsEverythingAccepted) {
  constexpr int kCloses = 5;
  SwitchTo(*port_, GetParam());
  port_->SetOnDataSent([this](TObject*) { SendMore(); });
  // Timeout mode announces only once the line is quiet.
  MasterWriter writer(*pty_, inSeed_, UINT64_MAX, false, &reached_, kWindow);
  MasterReader reader(*pty_, outSeed_);
  ASSERT_NO_THROW(port_->SetOpen(true));
  SendMore();
  for (int close = 1; close <= kCloses; ++close) {
    ASSERT_TRUE(PumpUntil([&] { return takenBytes_ >= close * kStreamBytes / kCloses; }, kPatience))
        << "close " << close << ": " << takenBytes_ << " bytes taken";
    port_->SetOpen(false);  // a buffered mode's last delivery takes what was announced
    const uint64_t takenAtClose = takenBytes_;
    taken_.ExpectGap();
    // The close may have dropped everything the far end had written beyond
    // what was taken: it may write a window more until the gap is found.
    reached_ = writer.Written();
    // At once: a transfer that the close interrupted resumes. A transfer
    // that had ended, whose OnDataSent the close dropped, is not: send on.
    ASSERT_NO_THROW(port_->SetOpen(true));
    SendMore();
    // Enough to tell where the stream resumed.
    ASSERT_TRUE(PumpUntil([&] { return takenBytes_ >= takenAtClose + 1024; }, kPatience))
        << "nothing came after reopening " << close;
  }
  writer.Stop();
  // Raw mode hands out what a buffered mode still holds. Leaving timeout
  // mode announces it without a notification: it is taken here.
  SwitchTo(*port_, Mode::Raw);
  ASSERT_TRUE(PumpUntil(
      [&] {
        TakeAnnounced();
        taken_.Finish();
        return taken_.End() == writer.Written();
      },
      kPatience))
      << taken_.End() << " of " << writer.Written();
  ASSERT_TRUE(PumpUntil([&] { return accepted_ == kStreamBytes && reader.End() == kStreamBytes; },
                        kPatience))
      << "sent " << reader.End() << " of " << accepted_;
  reader.Stop();

  EXPECT_EQ(taken_.Mismatches(), 0);
  EXPECT_EQ(reader.Mismatches(), 0);
  EXPECT_EQ(errors_, std::vector<uint32_t>{});
  ASSERT_EQ(taken_.Gaps().size(), static_cast<size_t>(kCloses));
  // Closing drops what the device's input queue holds, as a serial driver
  // does: in raw mode no more than that queue (RxBuffer, 64 KiB at the least
  // on a tty); the kernel keeps the rest for the next open. A buffered mode drops, with its receive
  // buffer, what it had read and not announced: a line begun, a portion
  // begun, and what the thread read after the last delivery and before it
  // stopped. In timeout mode that last delivery took everything, and the
  // thread reads on without waiting for the owner: up to the whole window
  // the far end may write.
  constexpr uint64_t kTerminalBuffers = 256 << 10;
  const uint64_t mostSkipped = GetParam() == Mode::Raw       ? std::max<uint64_t>(port_->RxBuffer(), 64 << 10)
                               : GetParam() == Mode::Timeout ? kWindow
                                                             : kTerminalBuffers;
  std::string gaps;
  for (uint64_t gap : taken_.Gaps()) {
    gaps += " " + std::to_string(gap);
    EXPECT_LE(gap, mostSkipped);
  }
  RecordProperty("bytes skipped at each close", gaps);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosingUnderTraffic,
                         ::testing::Values(Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout),
                         ModeName);

// ---- destroying with writes in flight ------------------------------------------------------

class DestroyingWithWritesInFlight : public test::SimPortTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(DestroyingWithWritesInFlight, EndsEveryWriteAndFreesItsBytes) {
  const bool direct = GetParam();
  device.SetAutoDrain(false);
  port->SetTxBuffer(1024);
  if (direct) port->SetPortOptions({DontUseInternalBuffer});
  OpenPort();
  std::vector<uint8_t> bytes(100 << 10, 0x5a);
  for (int i = 0; i < 3; ++i) port->Send(bytes.data(), 1024);
  port->Send(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Every Send is a write of its own when the buffer is bypassed.
  EXPECT_EQ(device.PendingWrites(), direct ? 4u : 1u);
  bytes.assign(bytes.size(), 0);  // the writes hold copies of their own
  port.reset();
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.PendingWrites(), 0u);
  EXPECT_EQ(device.TakeOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Buffering, DestroyingWithWritesInFlight, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "DontUseInternalBuffer" : "InternalBuffer";
                         });

TEST_F(PtyFaultTest, DestroyingWithTheTerminalFullLeavesAPrefixInIt) {
  std::vector<uint8_t> stream(kStreamBytes);
  SoakStream(outSeed_).Fill(0, stream.data(), stream.size());
  // Each Send one chunk, so that the bypass keeps the stream in order.
  constexpr int32_t kChunk = 64 << 10;
  port_->SetTxBuffer(kChunk);
  port_->SetPortOptions({DontUseInternalBuffer});
  ASSERT_NO_THROW(port_->SetOpen(true));
  // Nobody reads the master: the terminal fills and the writes wait.
  for (size_t at = 0; at < stream.size(); at += kChunk) port_->Send(stream.data() + at, kChunk);
  PumpFor(50ms);
  const auto start = Clock::now();
  port_.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  MasterReader reader(*pty_, outSeed_);
  EXPECT_TRUE(PumpUntil([&] {
    int queued = 0;
    return ioctl(pty_->MasterFd(), FIONREAD, &queued) == 0 && queued == 0;
  }));
  reader.Stop();
  EXPECT_EQ(reader.Mismatches(), 0);
  EXPECT_LT(reader.End(), kStreamBytes);
}

// ---- an owner thread too busy to take what arrives ----------------------------------------

// Bytes Received can be made from Delivered by leaving bytes out.
bool IsSubsequence(const std::string& Received, const std::string& Delivered) {
  size_t at = 0;
  for (char c : Delivered)
    if (at < Received.size() && Received[at] == c) ++at;
  return at == Received.size();
}

class BusyOwner : public test::SimPortTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(BusyOwner, DeviceQueueOverflowIsReportedThroughOnError) {
  constexpr os::DWORD kQueue = 4096;
  device.SetInputLimit(kQueue);
  port->SetPortOptions({EventError});
  SwitchTo(*port, GetParam());
  std::string received;
  std::vector<uint32_t> errors;
  port->SetOnDataAvailable([&](TObject*) { received += BytesOf(port->ReceiveStr()); });
  port->SetOnError([&](TObject*, uint32_t Error) { errors.push_back(Error); });
  OpenPort();

  // A stream of 64 KiB in lines of 64 bytes arrives within about a second.
  std::string delivered;
  for (int line = 0; delivered.size() < (64 << 10); ++line) {
    std::string text = std::to_string(line);
    text.resize(62, static_cast<char>('a' + line % 26));
    delivered += text + "\r\n";
  }
  std::thread far([&] {
    for (size_t at = 0; at < delivered.size(); at += 256) {
      device.Deliver(std::string_view(delivered).substr(at, 256));
      std::this_thread::sleep_for(4ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the owner thread is busy elsewhere
  far.join();
  SwitchTo(*port, Mode::Raw);  // hands out what a buffered mode still holds
  device.Deliver("\r\n");      // and what the device still holds
  delivered += "\r\n";
  ASSERT_TRUE(PumpUntil([&] { return device.InQueue() == 0 && port->RxCount() == 0; }));
  PumpFor(20ms);

  EXPECT_TRUE(IsSubsequence(received, delivered))
      << "bytes arrived that were not sent, or out of order";
  const size_t lost = delivered.size() - received.size();
  RecordProperty("bytes lost", std::to_string(lost));
  if (GetParam() == Mode::Timeout) {
    // The thread only posts in timeout mode: it reads on while the owner is busy.
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(errors, std::vector<uint32_t>{});
  } else {
    // It waits for the owner in the other modes, and the device's queue runs over.
    EXPECT_GT(lost, 0u);
    ASSERT_FALSE(errors.empty()) << lost << " bytes lost without a word";
    for (uint32_t error : errors) EXPECT_EQ(error, os::CE_RXOVER);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BusyOwner,
                         ::testing::Values(Mode::Raw, Mode::Line, Mode::Threshold, Mode::Timeout),
                         ModeName);

// A pseudo-terminal holds its writer back instead: while the owner is busy
// the far end can write no more than the terminal's buffers hold, and then
// everything arrives, with nothing to report.
TEST_F(PtyFaultTest, BusyOwnerHoldsTheFarEndBackAndLosesNothing) {
  ASSERT_NO_THROW(port_->SetOpen(true));
  MasterWriter writer(*pty_, inSeed_, kStreamBytes);
  std::this_thread::sleep_for(1s);  // the owner thread is busy elsewhere
  const uint64_t heldAt = writer.Written();
  RecordProperty("bytes the far end wrote while the owner was busy", std::to_string(heldAt));
  EXPECT_LT(heldAt, kStreamBytes);
  ASSERT_TRUE(PumpUntil([&] { return takenBytes_ == kStreamBytes; }, kPatience)) << takenBytes_;
  EXPECT_EQ(taken_.Mismatches(), 0);
  EXPECT_EQ(errors_, std::vector<uint32_t>{});
}


// ---- descriptors run short ----------------------------------------------------------

// Holds every descriptor the process may still open but Left, until it goes.
class DescriptorHog {
 public:
  explicit DescriptorHog(int Left) {
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < Left && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorHog() {
    for (const int fd : held_) close(fd);
  }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

 private:
  std::vector<int> held_;
};

int OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

// With few descriptors left, opening either fails with its error and holds
// nothing afterwards, or the port works (once descriptors are free again) or
// says through OnError that it does not: never a port that is open and silent.
TEST(DescriptorsRunShort, OpenFailsWholeOrThePortWorksOrSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check looks at memory through a pipe, which cannot be made
  // while no descriptor is left; it then reports sound objects as broken.
  GTEST_SKIP() << "UBSan cannot check objects while the process has no descriptor left";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  test::PtyPair pty;
  pty.MapToPort(kPtyPort);
  for (int left = 0; left <= 12; ++left) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    TKepComPort port(nullptr);
    port.SetPort(kPtyPort);
    std::string received;
    std::vector<uint32_t> errors;
    port.SetOnDataAvailable([&](TObject*) { received += ToUtf8(port.ReceiveStr()); });
    port.SetOnError([&](TObject*, uint32_t Error) { errors.push_back(Error); });
    const int before = OpenDescriptors();
    std::string openError;
    {
      DescriptorHog hog(left);
      try {
        port.SetOpen(true);
      } catch (const Exception& e) {
        openError = e.what();
      }
      // What the open period makes later finds the descriptors taken still,
      // as in a process that has run short of them.
      test::PumpFor(50ms);
    }
    if (!openError.empty()) {
      EXPECT_FALSE(port.Open());
      EXPECT_EQ(OpenDescriptors(), before) << "a failed open holds nothing: " << openError;
      continue;
    }
    ASSERT_TRUE(port.Open());
    ASSERT_TRUE(pty.WriteMaster("hello"));
    EXPECT_TRUE(PumpUntil([&] { return received == "hello" || !errors.empty(); }))
        << "open, silent, and nothing reported";
    port.SetOpen(false);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
}  // namespace kep
