// kepcom recv: from the port into a file, until a byte count, a line count
// or a quiet time is reached, whichever comes first. The counting stop
// condition picks the receive mode: line mode for lines, else raw for bytes;
// a quiet time alone is timeout mode, and beside a count the tool's own
// deadline from the last arrival.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "files.h"
#include "kep/os.h"
#include "owner_loop.h"
#include "port_options.h"
#include "progress.h"
#include "uKepComport.h"

namespace kepcom {

namespace {

// Upper bound for --bytes and --lines. At 2^62 it fits the signed int64_t that limits are passed
// in, so the cast to uint64_t after parsing changes no value.
constexpr int64_t kMaxCount = int64_t{1} << 62;
constexpr size_t kReceiveBlock = 64 * 1024;

struct StopConditions {
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> lines;
  std::optional<int32_t> quietMs;
  std::optional<double> timeoutSeconds;
  // The tool times the quiet itself, beside a count.
  bool OwnQuietTimer() const { return quietMs && (bytes || lines); }
};

void Check(const StopConditions& Stop) {
  if (!Stop.bytes && !Stop.lines && !Stop.quietMs)
    throw UsageError("recv needs a stop condition: --bytes N, --lines N or --quiet-ms MS");
}

std::string Describe(const StopConditions& Stop) {
  std::string text;
  auto add = [&text](const std::string& Part) { text += (text.empty() ? "" : " or ") + Part; };
  if (Stop.bytes) add(std::to_string(*Stop.bytes) + " bytes");
  if (Stop.lines) add(std::to_string(*Stop.lines) + " lines");
  if (Stop.quietMs) add(std::to_string(*Stop.quietMs) + " ms without data");
  return text;
}

}  // namespace

int RunRecv(std::span<char* const> Args) {
  std::string path;
  PortOptions portOptions;
  StopConditions stop;
  bool showProgress = true;
  CommandLine cli("recv FILE [options]",
                  "Receives from the port into FILE ('-' for stdout) until a stop condition holds.\n"
                  "Progress goes to stderr: a bar on a terminal, a few plain lines otherwise.");
  cli.Operand("FILE", &path);
  cli.Value("bytes", "N", "stop after N bytes", [&stop](const std::string& v) {
    stop.bytes = static_cast<uint64_t>(ParseInteger("bytes", v, 1, kMaxCount));
  });
  cli.Value("lines", "N", "stop after N lines (line mode; lines end with --line-end)",
            [&stop](const std::string& v) {
              stop.lines = static_cast<uint64_t>(ParseInteger("lines", v, 1, kMaxCount));
            });
  cli.Value("quiet-ms", "MS", "stop once the line has been quiet for MS milliseconds after data",
            [&stop](const std::string& v) {
              stop.quietMs = static_cast<int32_t>(ParseInteger("quiet-ms", v, 1, 2147483647));
            });
  cli.Value("timeout", "SECONDS", "fail (exit code 1) when no stop condition holds after SECONDS",
            [&stop](const std::string& v) { stop.timeoutSeconds = ParseSeconds("timeout", v, 0.001, 1e9); });
  portOptions.AddTo(cli);
  cli.Flag("no-progress", "print only errors", [&showProgress] { showProgress = false; });
  cli.Note(
      "--bytes, --lines and --quiet-ms may be combined: the first that holds ends the run.\n"
      "Beside --lines the quiet time counts from the last whole line. What arrives after\n"
      "the stop (the rest of a line past --bytes, lines after --lines) is not written;\n"
      "the last line on stderr says how many bytes that was. On a timeout, what arrived\n"
      "until then is in FILE.");
  if (!cli.Parse(Args)) return kExitOk;
  Check(stop);

  kep::TKepComPort port(nullptr);
  portOptions.Configure(port);
  if (stop.lines) port.SetLineMode(true);
  if (stop.quietMs && !stop.OwnQuietTimer()) port.SetRxTimeout(*stop.quietMs);

  std::vector<uint8_t> block(kReceiveBlock);
  uint64_t received = 0;
  uint64_t lines = 0;
  uint64_t dropped = 0;  // arrived after the stop
  bool done = false;
  bool closing = false;
  std::optional<Clock::time_point> lastArrival;
  RunFailure failure;
  std::unique_ptr<Progress> progress;
  std::unique_ptr<OutputFile> output;

  auto linesText = [&] {
    return stop.lines ? std::to_string(lines) + " of " + std::to_string(*stop.lines) + " lines" : std::string();
  };
  // Takes what is announced, up to what the stop conditions still allow.
  auto take = [&] {
    uint32_t announced = port.RxCount();
    if (received == 0 && announced != 0 && progress) progress->StartClock();
    while (announced != 0 && !done) {
      uint64_t want = std::min<uint64_t>(announced, block.size());
      if (stop.bytes) want = std::min(want, *stop.bytes - received);
      const uint32_t got = port.Receive(block.data(), static_cast<int32_t>(want));
      if (got == 0) break;
      output->Write(block.data(), got);
      received += got;
      announced -= std::min(announced, got);
      if (stop.bytes && received >= *stop.bytes) done = true;
    }
    // A line that did not fit under --bytes is dropped with the rest.
    if (stop.lines && !closing && ++lines >= *stop.lines) done = true;
    if (stop.quietMs && !stop.OwnQuietTimer()) done = true;
    if (done) dropped += ReceiveAnnounced(port).size();
    lastArrival = Clock::now();
    if (progress) progress->Update(received, linesText());
  };
  port.SetOnDataAvailable([&](kep::TObject*) {
    if (failure.IsSet()) return;
    if (done) {
      dropped += ReceiveAnnounced(port).size();
    } else {
      failure.Guard(take);
    }
  });
  port.SetOnError([&](kep::TObject*, uint32_t Error) {
    if ((Error & kep::os::CE_IOE) != 0)
      failure.Set(DescribeDeviceLoss(port) + " after " + std::to_string(received) + " bytes");
  });

  OpenPort(port);
  output = std::make_unique<OutputFile>(path);
  // Data on the same screen as the bar would garble both.
  if (output->IsStdout() && IsTerminal(stdout) && IsTerminal(stderr)) showProgress = false;
  if (showProgress) {
    std::fprintf(stderr, "recv: from %s into %s, until %s\n", DescribePort(port).c_str(),
                 output->IsStdout() ? "stdout" : path.c_str(), Describe(stop).c_str());
    progress = std::make_unique<Progress>(stderr, "recv", stop.bytes);
  }
  const std::optional<Clock::time_point> giveUp = DeadlineAfter(stop.timeoutSeconds);
  for (;;) {
    // Each arrival moves the end of the quiet time: the wait starts anew.
    const std::optional<Clock::time_point> arrivalSeen = lastArrival;
    std::optional<Clock::time_point> deadline = giveUp;
    if (stop.OwnQuietTimer() && lastArrival) {
      const Clock::time_point quietEnd = *lastArrival + std::chrono::milliseconds(*stop.quietMs);
      deadline = deadline ? std::min(*deadline, quietEnd) : quietEnd;
    }
    PumpUntil(port, [&] { return done || failure.IsSet() || lastArrival != arrivalSeen; }, deadline);
    if (done || failure.IsSet()) break;
    if (giveUp && Clock::now() >= *giveUp) {
      failure.Set(TimedOutAfter(*stop.timeoutSeconds) + " with " + std::to_string(received) +
                  " bytes received, before " + Describe(stop));
      break;
    }
    if (stop.OwnQuietTimer() && lastArrival &&
        Clock::now() >= *lastArrival + std::chrono::milliseconds(*stop.quietMs))
      break;
  }
  // What line mode still holds (a line without its end) is announced once the
  // mode is off: written when the run ended by quiet or timeout, else it came
  // after the stop. Closing would discard it unannounced.
  closing = true;
  if (port.LineMode()) {
    port.SetLineMode(false);
    port.ProcessMessages();
  }
  port.SetOpen(false);
  port.SetOnDataAvailable(nullptr);
  output->Close();
  failure.ThrowIfSet();
  if (progress) progress->Finish();
  if (dropped != 0)
    std::fprintf(stderr, "recv: %llu bytes that arrived after the stop were not written\n",
                 static_cast<unsigned long long>(dropped));
  return kExitOk;
}

}  // namespace kepcom
