// kepcom demo: what the component does, shown in a few seconds on a cable
// with a device peer at the far end. Every part states what it expects and
// checks it, so the exit code doubles as a smoke test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "demo_cable.h"
#include "demo_peer.h"
#include "kep/os.h"
#include "owner_loop.h"
#include "port_options.h"
#include "progress.h"
#include "uKepComport.h"

namespace kepcom {

namespace {

using namespace std::chrono_literals;

// Generous: the whole demo normally takes well under a second.
constexpr auto kPartLimit = 5s;
// The 24 bytes sent in threshold mode divide evenly by this, so nothing is left over for the next
// part.
constexpr int32_t kThreshold = 8;
// Ten times the 20 ms pause between the pieces in timeout mode, so that the pauses themselves do
// not count as quiet.
constexpr int32_t kQuietMs = 200;
// 1048576 bytes; must stay within int32_t, which is what Send is given.
constexpr size_t kLargeSendSize = 1 << 20;

// The large send's content: different at every offset, so that a lost,
// doubled or reordered chunk shows.
uint8_t PatternByte(uint64_t Offset) { return static_cast<uint8_t>((Offset * 0x9E3779B97F4A7C15ull) >> 56); }

std::string Quote(std::string_view Bytes) { return "\"" + Printable(Bytes) + "\""; }

// Runs the parts one after another on a single open port. A part sets the port's mode, posts work
// to the peer's thread and calls Await, which pumps the port while the callbacks installed by Run
// fill announced_ and events_; the part then compares these with what it expects. Tasks on the
// peer's thread leave both lists alone and report through lastPeerWrite_, peerReceived_ and
// peerFirstMismatch_ instead.
class Demo {
 public:
  Demo(DemoCable& Cable, bool PseudoTerminal)
      : cable_(Cable), pty_(PseudoTerminal), out_(stdout), port_(nullptr), peer_(Cable) {}

  int Run();

 private:
  struct Part {
    const char* title;
    bool (Demo::*run)();
    // Set for the line-error part too: a cable without modem lines has no line errors either.
    bool needsModemLines;
  };

  bool LineMode();
  bool ThresholdMode();
  bool TimeoutMode();
  bool LargeSend();
  bool ModemLines();
  bool LineErrors();

  void Introduce();
  // Pumps until Done holds, the peer is idle and has not failed, or the
  // part's time is up; says what went wrong when it did not work out.
  bool Await(const std::function<bool()>& Done, const char* Waiting);
  // Runs Work on the peer's thread.
  void OnPeer(DemoPeer::Task Work) { peer_.Post(std::move(Work)); }
  // The peer writes each piece as a separate arrival, Gap apart.
  void PeerWrites(std::vector<std::string> Pieces, std::chrono::milliseconds Gap = 0ms);
  void Say(const std::string& Text) const { std::printf("      %s\n", Text.c_str()); }
  bool Verdict(bool Ok, const std::string& Expected) const;

  DemoCable& cable_;
  const bool pty_;
  const Style out_;
  kep::TKepComPort port_;
  std::vector<std::string> announced_;  // OnDataAvailable portions of the running part
  std::vector<std::string> events_;     // line and error events of the running part
  // Written by the peer's tasks: they outlive the part that posted them
  // when it gave up waiting, so they live as long as the demo.
  std::atomic<int64_t> lastPeerWrite_{0};  // steady clock ticks
  // Plain, not atomic: LargeSend reads this and the next field only after Await has succeeded,
  // thus after the peer was seen idle.
  size_t peerReceived_ = 0;
  // SIZE_MAX means that no mismatch was found; otherwise the offset of the first one.
  size_t peerFirstMismatch_ = SIZE_MAX;
  // Last, so that its thread has ended before anything it uses goes.
  DemoPeer peer_;
};

// Opens the port once for all parts, so each part has to switch its mode off again before it
// returns. A part that fails does not stop the later ones; only a failure in the preparation ends
// the run early.
int Demo::Run() {
  port_.SetPort(cable_.ComponentPort());
  port_.SetPortOptions(kep::TPortOptions{kep::EventCtsDsr, kep::EventError});
  port_.SetOnDataAvailable([this](kep::TObject*) {
    // Each entry of announced_ is what one event delivered. The parts check these boundaries as
    // well as the bytes, so portions must not be merged here.
    std::string bytes = ReceiveAnnounced(port_);
    Say("OnDataAvailable  " + std::to_string(bytes.size()) + " bytes  " + Quote(bytes));
    announced_.push_back(std::move(bytes));
  });
  port_.SetOnCtsChanged([this](kep::TObject*, bool State) {
    // ModemLines compares these texts literally, and LineErrors does the same with "error <decimal
    // code>" below; change both sides together.
    events_.push_back(std::string("CTS ") + (State ? "on" : "off"));
    Say(std::string("OnCtsChanged     State ") + (State ? "true" : "false"));
  });
  port_.SetOnDsrChanged([this](kep::TObject*, bool State) {
    events_.push_back(std::string("DSR ") + (State ? "on" : "off"));
    Say(std::string("OnDsrChanged     State ") + (State ? "true" : "false"));
  });
  port_.SetOnError([this](kep::TObject*, uint32_t Error) {
    events_.push_back("error " + std::to_string(Error));
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", Error);
    Say(std::string("OnError          ") + code + " (" + DescribeLineErrors(Error) + ")");
  });

  if (cable_.HasModemLines()) {
    // Both lines up before the component opens, so that each later change is one event.
    OnPeer([](DemoCable& cable) {
      cable.SetRts(true);
      cable.SetDtr(true);
    });
  }
  // With a condition that always holds, this waits just for the peer to be idle, so the line
  // changes posted above are over before the port opens.
  if (!Await([] { return true; }, "the peer to open its end")) return kExitRuntimeError;
  OpenPort(port_);
  Introduce();
  if (cable_.HasModemLines()) {
    Say("the lines that are on at open are reported once:");
    // One event for each line. Waiting for both here keeps them from turning up in a later part,
    // where they would be counted as changes.
    if (!Await([this] { return events_.size() >= 2; }, "the report of CTS and DSR at open")) return kExitRuntimeError;
  }

  static constexpr Part kParts[] = {
      {"line mode: one OnDataAvailable per complete line", &Demo::LineMode, false},
      {"threshold mode: portions of exactly RxThresholdAmount bytes", &Demo::ThresholdMode, false},
      {"timeout mode: everything at once, when the line has been quiet RxTimeout ms", &Demo::TimeoutMode, false},
      {"a large Send: chunks of TxBuffer bytes, OnSendProgress, OnDataSent", &Demo::LargeSend, false},
      {"modem lines: OnCtsChanged and OnDsrChanged (PortOptions EventCtsDsr)", &Demo::ModemLines, true},
      {"line errors: OnError (PortOptions EventError)", &Demo::LineErrors, true},
  };
  const size_t total = std::size(kParts);
  size_t passed = 0;
  size_t skipped = 0;
  for (size_t i = 0; i < total; ++i) {
    const Part& part = kParts[i];
    std::printf("\n%s\n", out_.Bold("[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] " + part.title).c_str());
    if (part.needsModemLines && !cable_.HasModemLines()) {
      Say(out_.Dim("skipped: a pseudo-terminal has no modem lines and no line errors"));
      ++skipped;
      continue;
    }
    // Parts count from empty lists: LineErrors, for one, takes a non-empty events_ as the sign of
    // its own first event.
    announced_.clear();
    events_.clear();
    if ((this->*part.run)()) ++passed;
    // Shows each finished part at once even when stdout is a pipe and fully buffered.
    std::fflush(stdout);
  }
  port_.SetOpen(false);

  // Skipped parts do not count as failures: with 2 of the 6 skipped, 4 passes give kExitOk.
  const size_t ran = total - skipped;
  std::printf("\n");
  const std::string skippedText =
      skipped == 0 ? "" : " (" + std::to_string(skipped) + " skipped: not available on a pseudo-terminal)";
  if (passed == ran) {
    std::printf("%s\n", out_.Good("demo: all " + std::to_string(ran) + " parts behaved as expected" + skippedText).c_str());
    return kExitOk;
  }
  std::printf("%s\n", out_.Bad("demo: " + std::to_string(ran - passed) + " of " + std::to_string(ran) +
                               " parts did not behave as expected" + skippedText).c_str());
  return kExitRuntimeError;
}

void Demo::Introduce() {
  std::printf("%s\n", out_.Bold(pty_ ? "kepcom demo: TKepComPort on a pseudo-terminal pair"
                                     : "kepcom demo: TKepComPort on a virtual null-modem cable")
                          .c_str());
  std::printf("  component    %s, on this thread\n", DescribePort(port_).c_str());
  std::printf("  device peer  %s, played by a thread of its own\n", cable_.PeerEnd().c_str());
}

// Done is asked only while the peer is idle, so a wait cannot succeed before the posted tasks have
// ended, even if the expected events are already in.
bool Demo::Await(const std::function<bool()>& Done, const char* Waiting) {
  // The peer can become idle or fail without any event on the port, so the pump is given its
  // handle to wait on as well.
  const kep::os::HANDLE wake[] = {peer_.WakeHandle()};
  const bool ok = PumpUntil(
      port_, [&] { return peer_.Failure().has_value() || (peer_.Idle() && Done()); }, Clock::now() + kPartLimit,
      wake);
  // Checked ahead of ok, because the condition above also holds on a failure and ok alone cannot
  // tell the two apart.
  if (const auto failure = peer_.Failure()) {
    Say(out_.Bad(*failure));
    return false;
  }
  if (!ok) Say(out_.Bad(std::string("gave up waiting for ") + Waiting));
  return ok;
}

void Demo::PeerWrites(std::vector<std::string> Pieces, std::chrono::milliseconds Gap) {
  std::string shown;
  for (const std::string& piece : Pieces) shown += " " + Quote(piece);
  Say("peer writes" + shown);
  // The task may run after this function has returned, so it owns the pieces; the line shown above
  // had to be built before the move.
  OnPeer([this, Pieces = std::move(Pieces), Gap](DemoCable& cable) {
    for (size_t i = 0; i < Pieces.size(); ++i) {
      // The pause is the device's pacing, the very thing timeout mode is about.
      if (i != 0) std::this_thread::sleep_for(Gap);
      cable.Write(Pieces[i], Clock::now() + kPartLimit);
      // Overwritten after each piece, so once the task is over it holds the end of the burst, from
      // which TimeoutMode measures.
      lastPeerWrite_ = Clock::now().time_since_epoch().count();
    }
  });
}

// Expected words the good outcome and is printed either way. Ok is handed back so that a part can
// end with its verdict.
bool Demo::Verdict(bool Ok, const std::string& Expected) const {
  Say(Ok ? out_.Good("ok: " + Expected) : out_.Bad("NOT AS EXPECTED: " + Expected));
  return Ok;
}

bool Demo::LineMode() {
  port_.SetLineMode(true);
  Say("LineMode true, LineEnd #13#10; the lines arrive cut at other places");
  // Three pieces for three lines, but cut inside words: announcing each arrival as it comes would
  // give the right count with the wrong contents, which the comparison below catches.
  PeerWrites({"temp=21.4\r\nhum", "idity=40\r\npres", "sure=1013\r\n"});
  const std::vector<std::string> expected = {"temp=21.4\r\n", "humidity=40\r\n", "pressure=1013\r\n"};
  // At least, not exactly: a surplus announcement ends the wait as well and then fails the
  // comparison.
  const bool arrived = Await([&] { return announced_.size() >= expected.size(); }, "three lines");
  // Done before the verdict, so that the mode is off for the next part even when the wait failed.
  port_.SetLineMode(false);
  return Verdict(arrived && announced_ == expected, "three announcements, one whole line each");
}

bool Demo::ThresholdMode() {
  port_.SetRxThresholdAmount(kThreshold);
  port_.SetRxThresholdUse(true);
  Say("RxThresholdUse true, RxThresholdAmount " + std::to_string(kThreshold) + "; 24 bytes in pieces of 5, 11, 8");
  // The first 5 bytes are short of a portion, 11 more make 16 and thus two portions, and the last
  // 8 are the third.
  PeerWrites({"ABCDE", "FGHIJKLMNOP", "QRSTUVWX"});
  const std::vector<std::string> expected = {"ABCDEFGH", "IJKLMNOP", "QRSTUVWX"};
  const bool arrived = Await([&] { return announced_.size() >= expected.size(); }, "three portions");
  port_.SetRxThresholdUse(false);
  return Verdict(arrived && announced_ == expected, "three portions of exactly 8 bytes");
}

bool Demo::TimeoutMode() {
  port_.SetRxTimeout(kQuietMs);
  Say("RxTimeout " + std::to_string(kQuietMs) + "; four pieces 20 ms apart, then silence");
  const std::vector<std::string> pieces = {"one ", "burst, ", "four ", "pieces"};
  PeerWrites(pieces, 20ms);
  std::string expected;
  for (const std::string& piece : pieces) expected += piece;
  int64_t quietMs = -1;
  // Joins the portions, so the wait ends when all the bytes are in, however they were divided; the
  // division is judged afterwards.
  auto allArrived = [&] {
    std::string got;
    for (const std::string& portion : announced_) got += portion;
    return got == expected;
  };
  const bool arrived = Await(
      [&] {
        // Await asks this only when the peer is idle, so lastPeerWrite_ is final. The test for a
        // negative quietMs keeps the first reading; if two portions are already there at the first
        // look, quietMs stays -1 and the line about it is left out.
        if (announced_.size() == 1 && quietMs < 0)
          quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now().time_since_epoch() - Clock::duration(lastPeerWrite_.load()))
                        .count();
        return allArrived();
      },
      "the quiet time to pass");
  port_.SetRxTimeout(0);
  if (quietMs >= 0) Say("announced " + std::to_string(quietMs) + " ms after the last byte");
  // Fewer portions than the 4 pieces is enough: on a busy machine a pause may outlast RxTimeout
  // and split the burst, which is no fault of the mode.
  return Verdict(arrived && announced_.size() < pieces.size(), "the pieces gathered into one announcement");
}

bool Demo::LargeSend() {
  std::vector<uint8_t> data(kLargeSendSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = PatternByte(i);
  Say("Send(1 MiB) returns at once; TxBuffer " + std::to_string(port_.TxBuffer()) + " bytes per chunk");

  // Posted before Send, so that the far end is being emptied while the component transmits. Since
  // Await needs an idle peer, it also waits for this task to finish reading.
  OnPeer([this](DemoCable& cable) {
    std::vector<uint8_t> block(64 * 1024);
    const auto deadline = Clock::now() + kPartLimit;
    while (peerReceived_ < kLargeSendSize) {
      // The smaller of the two sizes keeps peerReceived_ from passing kLargeSendSize.
      const size_t got = cable.Read(block.data(), std::min(block.size(), kLargeSendSize - peerReceived_), deadline);
      // Nothing read ends the task; the count then stays short and the verdict fails.
      if (got == 0) break;
      for (size_t i = 0; i < got; ++i)
        if (block[i] != PatternByte(peerReceived_ + i) && peerFirstMismatch_ == SIZE_MAX)
          peerFirstMismatch_ = peerReceived_ + i;
      peerReceived_ += got;
    }
  });

  uint64_t progressed = 0;
  size_t progressEvents = 0;
  bool dataSent = false;
  {
    Progress bar(stdout, "      Send", kLargeSendSize);
    port_.SetOnSendProgress([&](kep::TObject*, int32_t Count) {
      // Count is added up as the bytes of one step, not taken as a running total; the verdict
      // wants the sum to be exactly 1048576.
      progressed += static_cast<uint64_t>(Count);
      ++progressEvents;
      bar.Update(progressed);
    });
    port_.SetOnDataSent([&](kep::TObject*) { dataSent = true; });
    port_.Send(data.data(), static_cast<int32_t>(data.size()));
    const bool finished = Await([&] { return dataSent; }, "OnDataSent and the peer");
    // Both callbacks refer to locals, bar among them, so they are removed before the block ends,
    // on the failure path too.
    port_.SetOnSendProgress(nullptr);
    port_.SetOnDataSent(nullptr);
    // Leaves before the peer's counters are read, as its task may still be running after a wait
    // that failed.
    if (!finished) return Verdict(false, "OnDataSent after all 1048576 bytes");
    bar.Finish();
  }
  Say("OnSendProgress " + std::to_string(progressEvents) + " times, " + std::to_string(progressed) +
      " bytes in all; then OnDataSent");
  Say("the peer received " + std::to_string(peerReceived_) + " bytes" +
      (peerFirstMismatch_ == SIZE_MAX ? ", identical to what was sent"
                                      : ", differing from offset " + std::to_string(peerFirstMismatch_)));
  // The pattern check is needed beside the two counts: chunks that changed places would leave both
  // totals right.
  return Verdict(progressed == kLargeSendSize && peerReceived_ == kLargeSendSize && peerFirstMismatch_ == SIZE_MAX,
                 "every byte reported, delivered and intact");
}

bool Demo::ModemLines() {
  struct Step {
    const char* action;
    std::function<void(DemoCable&)> work;
    const char* expected;
  };
  // The cable crosses the lines: the peer's RTS is seen as CTS, its DTR as DSR. Run raised both,
  // and each drop is followed by a raise, so every step is a real change and the part ends with
  // both on.
  const Step steps[] = {
      {"peer drops RTS", [](DemoCable& cable) { cable.SetRts(false); }, "CTS off"},
      {"peer raises RTS", [](DemoCable& cable) { cable.SetRts(true); }, "CTS on"},
      {"peer drops DTR", [](DemoCable& cable) { cable.SetDtr(false); }, "DSR off"},
      {"peer raises DTR", [](DemoCable& cable) { cable.SetDtr(true); }, "DSR on"},
  };
  bool ok = true;
  for (const Step& step : steps) {
    Say(step.action);
    const size_t before = events_.size();
    OnPeer(step.work);
    // ok comes last on purpose: were it first, a failed step would skip the later waits, and their
    // events would spill into the steps that follow. Exactly one new event is allowed, so a line
    // reported twice by then fails.
    ok = Await([&] { return events_.size() > before; }, step.expected) && events_.size() == before + 1 &&
         events_.back() == step.expected && ok;
  }
  return Verdict(ok, "each change of the peer's RTS and DTR announced once, with the new level");
}

bool Demo::LineErrors() {
  Say("peer sends a break");
  OnPeer([](DemoCable& cable) { cable.SendBreak(); });
  bool ok = Await([&] { return !events_.empty(); }, "OnError") &&
            events_.back() == "error " + std::to_string(kep::os::CE_BREAK);
  Say("a framing error on the line");
  // Taken before the error is raised, so that the break's event does not satisfy the second wait.
  const size_t before = events_.size();
  // Raised from this thread and not through the peer, so Await has only the port's event to wait
  // for.
  cable_.RaiseLineError(kep::os::CE_FRAME);
  ok = Await([&] { return events_.size() > before; }, "OnError") &&
       events_.back() == "error " + std::to_string(kep::os::CE_FRAME) && ok;
  return Verdict(ok, "OnError with CE_BREAK, then with CE_FRAME");
}

}  // namespace

int RunDemo(std::span<char* const> Args) {
  bool pseudoTerminal = false;
  CommandLine cli("demo [--pty]",
                  "Shows what the TKepComPort component does, in a few seconds: a device peer on\n"
                  "one end of a virtual null-modem cable, the component on the other, and in turn\n"
                  "line mode, threshold mode, timeout mode, a large Send with its progress, CTS/DSR\n"
                  "changes and line errors. Exits with 0 when everything behaved as expected.");
  cli.Flag("pty", "run over a real pseudo-terminal pair instead (no modem lines, no line errors)",
           [&pseudoTerminal] { pseudoTerminal = true; });
  // False means that the help was printed: a success, and no cable is made. A UsageError passes
  // through to the caller.
  if (!cli.Parse(Args)) return kExitOk;
  const std::unique_ptr<DemoCable> cable = pseudoTerminal ? MakePseudoTerminalCable() : MakeSimulatedCable();
  // Demo keeps a reference to the cable; declared after it, demo is destroyed first, and its peer
  // thread with it.
  Demo demo(*cable, pseudoTerminal);
  return demo.Run();
}

}  // namespace kepcom
