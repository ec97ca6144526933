// kepcom send: a file to the port, streamed through the component's
// transmit buffer and finished when OnDataSent says the device has it all.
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

// Reading ahead of the device by this much keeps the transmit buffer from
// running dry between chunks without loading a large file whole.
constexpr uint64_t kReadAhead = 1 << 20;
constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

int RunSend(std::span<char* const> Args) {
  std::string path;
  PortOptions portOptions;
  bool showProgress = true;
  std::optional<double> timeoutSeconds;
  CommandLine cli("send FILE [options]",
                  "Sends FILE to the port and returns once the device has taken all of it.\n"
                  "Progress goes to stderr: a bar on a terminal, a few plain lines otherwise.");
  cli.Operand("FILE", &path);
  cli.Value("timeout", "SECONDS", "fail (exit code 1) when the device has not taken all of it after SECONDS",
            [&timeoutSeconds](const std::string& v) { timeoutSeconds = ParseSeconds("timeout", v, 0.001, 1e9); });
  portOptions.AddTo(cli);
  cli.Flag("no-progress", "print only errors", [&showProgress] { showProgress = false; });
  if (!cli.Parse(Args)) return kExitOk;

  kep::TKepComPort port(nullptr);
  portOptions.Configure(port);
  InputFile input(path);
  const uint64_t total = input.Size();
  // The larger of 1 MiB and four transmit buffers: a 4 KiB buffer gives 1 MiB, a 512 KiB buffer
  // gives 2 MiB.
  const uint64_t readAhead = std::max<uint64_t>(kReadAhead, uint64_t{4} * port.TxBuffer());
  std::vector<uint8_t> block(kReadBlock);
  uint64_t accepted = 0;  // handed to Send
  uint64_t sent = 0;      // reported by OnSendProgress
  bool endOfFile = false;
  bool done = false;
  RunFailure failure;
  std::unique_ptr<Progress> progress;

  // Returns whether anything more was handed to the component.
  auto topUp = [&]() {
    bool more = false;
    // What is handed over but not yet reported sent stays near readAhead: with nothing sent,
    // sixteen full reads of 64 KiB fill 1 MiB. The last read may overshoot by less than one block.
    // The inner min keeps the unsigned difference from wrapping if sent runs ahead of accepted.
    while (!endOfFile && accepted - std::min(sent, accepted) < readAhead) {
      const size_t got = input.Read(block.data(), block.size());
      // A read of zero bytes is the end of the file; the flag stops later calls from reading
      // again.
      if (got == 0) {
        endOfFile = true;
        break;
      }
      port.Send(block.data(), static_cast<int32_t>(got));
      accepted += got;
      more = true;
    }
    return more;
  };
  port.SetOnSendProgress([&](kep::TObject*, int32_t Count) {
    failure.Guard([&] {
      // A negative Count adds nothing; the cast alone would turn it into a huge unsigned number.
      sent += static_cast<uint64_t>(std::max(Count, 0));
      topUp();
      if (progress) progress->Update(std::min(sent, total));
    });
  });
  port.SetOnDataSent([&](kep::TObject*) {
    failure.Guard([&] {
      // An empty transmit buffer is not yet the end of the file: topUp runs first, and only when
      // it hands over nothing more with the end reached is the run done.
      if (!topUp() && endOfFile) done = true;
    });
  });
  port.SetOnError([&](kep::TObject*, uint32_t Error) {
    if ((Error & kep::os::CE_IOE) != 0)
      failure.Set(DescribeDeviceLoss(port) + " after " + std::to_string(std::min(sent, total)) + " of " +
                  std::to_string(total) + " bytes");
  });

  OpenPort(port);
  if (showProgress) {
    std::fprintf(stderr, "send: %s (%s) to %s\n", path.c_str(), FormatBytes(static_cast<double>(total)).c_str(),
                 DescribePort(port).c_str());
    progress = std::make_unique<Progress>(stderr, "send", total);
  }
  failure.Guard([&] { topUp(); });
  // An empty file hands nothing to Send, so there is no OnDataSent to wait for.
  done = endOfFile && accepted == 0;
  // The failure text dereferences timeoutSeconds, so it relies on false meaning that a deadline
  // passed.
  if (!PumpUntil(port, [&] { return done || failure.IsSet(); }, DeadlineAfter(timeoutSeconds)))
    failure.Set(TimedOutAfter(*timeoutSeconds) + " with " + std::to_string(std::min(sent, total)) + " of " +
                std::to_string(total) + " bytes sent");
  // Thrown before Finish, so a failed run prints no summary.
  failure.ThrowIfSet();
  if (progress) progress->Finish();
  port.SetOpen(false);
  return kExitOk;
}

}  // namespace kepcom
