#include "soak_port.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>

namespace kepsoak {

namespace {

using namespace std::chrono_literals;

constexpr size_t kLargestSend = 256 << 10;
// A handler that takes nothing is asked again at the next arrival; when none
// comes (the line is full, or the far end waits for credit) the owner loop
// takes the announced bytes after this long. Timeout mode's notification
// waits for a quiet line and then for a turn of the timer, which a busy
// queue holds back: it is given longer.
constexpr auto kLeftAlone = 50ms;
constexpr auto kQuietLeftAlone = 500ms;

const char* const kLineEnds[] = {kLineEnd, kLineEnd, kLineEnd, "\n", "\r", ""};

std::string Hex(uint32_t Value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", Value);
  return text;
}

}  // namespace

const char* NameOf(RxMode M) {
  switch (M) {
    case RxMode::Raw: return "raw";
    case RxMode::Line: return "line";
    case RxMode::Threshold: return "threshold";
    case RxMode::Timeout: return "timeout";
  }
  return "?";
}

SoakPort::SoakPort(SoakLine& Line, FarEnd& Far, uint64_t Window, uint64_t Seed)
    : line_(Line),
      far_(Far),
      window_(Window),
      random_(Seed),
      rxChecker_(Line.toPortSeed),
      txStream_(Line.fromPortSeed),
      rxScratch_(Window + (64 << 10)),
      txScratch_(kLargestSend),
      port_(std::make_unique<kep::TKepComPort>(nullptr)) {
  port_->SetPort(Line.port);
  // A pseudo-terminal ignores the rate; a high one keeps the backend's
  // output-drain checks short.
  port_->SetBaudRate(4000000);
  port_->SetOnDataAvailable([this](kep::TObject*) { OnDataAvailable(); });
  port_->SetOnSendProgress([this](kep::TObject*, int32_t) { OnSendProgress(); });
  port_->SetOnDataSent([this](kep::TObject*) { OnDataSent(); });
  port_->SetOnError([this](kep::TObject*, uint32_t Error) { Fail("OnError " + Hex(Error)); });
  port_->SetOnBGException([this](kep::TObject*, kep::Exception& E) {
    Fail(std::string("handler raised: ") + E.what());
  });
}

SoakPort::~SoakPort() = default;

void SoakPort::Open() {
  port_->SetOpen(true);
  lastNotice_ = Clock::now();
}

void SoakPort::Fail(const std::string& What) {
  if (problem_.empty()) problem_ = "port " + std::to_string(line_.port) + ": " + What;
}

RxMode SoakPort::CurrentMode() const {
  if (port_->RxTimeout() > 0) return RxMode::Timeout;
  if (port_->LineMode()) return RxMode::Line;
  if (port_->RxThresholdUse()) return RxMode::Threshold;
  return RxMode::Raw;
}

void SoakPort::SwitchTo(RxMode Mode) {
  ++figures_.switches;
  switch (Mode) {
    case RxMode::Raw:
      port_->SetLineMode(false);
      port_->SetRxThresholdUse(false);
      port_->SetRxTimeout(0);
      break;
    case RxMode::Line:
      port_->SetLineEnd(kLineEnds[random_() % std::size(kLineEnds)]);
      port_->SetLineMode(true);
      break;
    case RxMode::Threshold: {
      // Now and then an amount below 1: everything unread is one portion.
      const int32_t amount = Chance(16) ? -static_cast<int32_t>(random_() % 2)
                                        : static_cast<int32_t>(1 + random_() % 16384);
      port_->SetRxThresholdAmount(amount);
      port_->SetRxThresholdUse(true);
      break;
    }
    case RxMode::Timeout: port_->SetRxTimeout(static_cast<int32_t>(10 + random_() % 21)); break;
  }
}

// Every change of RxTimeout restarts the quiet time: timeout mode is left
// alone long enough for its notifications to come.
void SoakPort::ScheduleSwitch(Clock::time_point Now) {
  const auto wait = CurrentMode() == RxMode::Timeout ? 100 + random_() % 300 : 2 + random_() % 48;
  nextSwitch_ = Now + std::chrono::milliseconds(wait);
}

void SoakPort::SwitchAtRandom(Clock::time_point Now) {
  switch (phase_) {
    case Phase::Raw: break;
    case Phase::Line: SwitchTo(RxMode::Line); break;
    case Phase::Threshold: SwitchTo(RxMode::Threshold); break;
    case Phase::Timeout: SwitchTo(RxMode::Timeout); break;
    case Phase::Mixed: SwitchTo(static_cast<RxMode>(random_() % kRxModes)); break;
  }
  ScheduleSwitch(Now);
}

void SoakPort::BeginPhase(Phase P, Clock::time_point Now) {
  phase_ = P;
  draining_ = false;
  if (line_.hold.load() & 1) line_.hold = line_.hold.load() + 1;  // even: write again
  far_.Wake();
  if (P == Phase::Raw) SwitchTo(RxMode::Raw);
  SwitchAtRandom(Now);
  lastNotice_ = Now;
  if (!sending_) SendSome();
}

void SoakPort::BeginDrain() {
  draining_ = true;
  line_.hold = line_.hold.load() + 1;  // odd: hold
  far_.Wake();
  SwitchTo(RxMode::Raw);
}

bool SoakPort::Drained() const {
  const uint32_t hold = line_.hold.load();
  return line_.heldAt.load() == hold && line_.taken.load() == line_.written.load() &&
         line_.verified.load() == accepted_ && !sending_;
}

uint64_t SoakPort::Outstanding() const {
  return (line_.written.load() - line_.taken.load()) + (accepted_ - line_.verified.load());
}

// What the terminal holds for the component to read.
int SoakPort::Queued() const {
  int queued = 0;
  ioctl(line_.pty.SlaveFd(), FIONREAD, &queued);
  return queued;
}

std::string SoakPort::Describe() const {
  return "port " + std::to_string(line_.port) + ": far end wrote " +
         std::to_string(line_.written.load()) + ", taken " + std::to_string(line_.taken.load()) +
         ", RxCount " + std::to_string(port_->RxCount()) + ", queued " + std::to_string(Queued()) +
         ", mode " + NameOf(CurrentMode()) + "; accepted " + std::to_string(accepted_) +
         ", far end verified " + std::to_string(line_.verified.load()) +
         (sending_ ? ", sending" : ", idle") +
         (line_.heldAt.load() == line_.hold.load() ? ", far end held" : ", far end not held");
}

void SoakPort::Tick(Clock::time_point Now) {
  if (!problem_.empty()) return;
  if (!draining_ && Now >= nextSwitch_) SwitchAtRandom(Now);
  if (!sending_) SendSome();
  const auto leftAlone = CurrentMode() == RxMode::Timeout ? kQuietLeftAlone : kLeftAlone;
  if (port_->RxCount() != 0 && Now - lastNotice_ > leftAlone) {
    const uint64_t before = line_.taken.load();
    TakeAnnounced(false);
    figures_.lateTakes += line_.taken.load() - before;
    lastNotice_ = Now;
  }
}

// Takes announced bytes in random sizes, asking now and then for more than
// was announced; inside a handler it may stop early and leave the rest to
// the notification's repetition.
void SoakPort::TakeAnnounced(bool InHandler) {
  // No more than was announced at the start: in timeout mode the thread
  // announces more as it reads, and the owner loop must get back to its work.
  uint64_t budget = port_->RxCount();
  while (budget != 0) {
    const uint32_t announced = static_cast<uint32_t>(std::min<uint64_t>(port_->RxCount(), budget));
    if (announced == 0) return;
    size_t want = 0;
    switch (random_() % 6) {
      case 0: want = 1 + random_() % 16; break;
      case 1: want = 1 + random_() % 4096; break;
      case 2: want = 1 + random_() % announced; break;
      case 3: want = announced + 1 + random_() % 4096; break;
      default: want = announced; break;
    }
    want = std::min(want, rxScratch_.size());
    const RxMode mode = CurrentMode();
    const uint32_t got = port_->Receive(rxScratch_.data(), static_cast<int32_t>(want));
    // Not checked against RxCount: outside a notification that the thread
    // waits for, it may announce more between the two calls.
    if (got > want) {
      Fail("Receive handed out " + std::to_string(got) + " bytes for " + std::to_string(want) +
           " asked");
      return;
    }
    if (got == 0) {
      ++figures_.emptyReceives;
      return;
    }
    if (!rxChecker_.Check(rxScratch_.data(), got)) {
      Fail("received byte " + std::to_string(*rxChecker_.FirstMismatch()) + " differs");
      return;
    }
    budget -= std::min<uint64_t>(budget, got);
    figures_.receivedIn[static_cast<int>(mode)] += got;
    line_.taken = rxChecker_.Checked();
    if (line_.farEndWaits.exchange(false)) far_.Wake();
    // The thread announces the rest again at once, except in timeout mode,
    // which waits for more data and a quiet line.
    if (InHandler && mode != RxMode::Timeout && Chance(8)) return;
  }
}

// Sends a random amount of the stream as far as the far end's credit goes.
// While DontUseInternalBuffer is on, a Send writes its first chunk at once,
// ahead of anything waiting in the transmit buffer: so the option changes
// only while nothing waits, and each Send then fits one chunk.
void SoakPort::SendSome() {
  if (draining_ || !problem_.empty()) return;
  if (!sending_ && Chance(4)) {
    kep::TPortOptions options = port_->PortOptions();
    if (Chance(2))
      options.Include(kep::DontUseInternalBuffer);
    else
      options.Exclude(kep::DontUseInternalBuffer);
    port_->SetPortOptions(options);
    static constexpr uint32_t kChunks[] = {1024, 4096, 8192, 16384, 65536};
    port_->SetTxBuffer(kChunks[random_() % std::size(kChunks)]);
  }
  uint64_t credit = window_ - std::min(window_, accepted_ - line_.verified.load());
  if (credit == 0) {
    line_.ownerWaits = true;
    credit = window_ - std::min(window_, accepted_ - line_.verified.load());
    if (credit == 0) return;
  }
  size_t size = 0;
  switch (random_() % 4) {
    case 0: size = 1 + random_() % 16; break;
    case 1: size = 1 + random_() % 4096; break;
    case 2: size = 1 + random_() % 65536; break;
    default: size = 1 + random_() % kLargestSend; break;
  }
  size = std::min<uint64_t>(size, credit);
  if (port_->PortOptions().Contains(kep::DontUseInternalBuffer))
    size = std::min<size_t>(size, port_->TxBuffer());
  txStream_.Fill(accepted_, txScratch_.data(), size);
  const uint32_t accepted = port_->Send(txScratch_.data(), static_cast<int32_t>(size));
  if (accepted != size) {
    Fail("Send accepted " + std::to_string(accepted) + " of " + std::to_string(size) + " bytes");
    return;
  }
  accepted_ += size;
  figures_.sent += size;
  sending_ = true;
}

void SoakPort::OnDataAvailable() {
  ++figures_.notifications;
  lastNotice_ = Clock::now();
  if (!draining_ && Chance(64)) SwitchAtRandom(lastNotice_);
  // Now and then nothing is taken: the bytes are announced again later.
  if (Chance(1024)) return;
  TakeAnnounced(true);
  if (Chance(32)) SendSome();
}

void SoakPort::OnSendProgress() {
  if (Chance(4)) SendSome();
}

void SoakPort::OnDataSent() {
  sending_ = false;
  SendSome();
}

}  // namespace kepsoak
