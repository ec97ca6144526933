// kepcom term: keyboard to port, port to screen.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "input_reader.h"
#include "kep/os.h"
#include "line_end_map.h"
#include "owner_loop.h"
#include "port_options.h"
#include "raw_terminal.h"
#include "uKepComport.h"

namespace kepcom {

namespace {

// Ctrl-], as in telnet: rarely needed by a device, and not a signal key.
constexpr char kExitKey = 0x1d;

// A write may take only part of the bytes, so the rest is offered again: if 4 of 10 are taken, the
// next call gets the remaining 6. An interrupted call is repeated, any other error is thrown, and
// empty input makes no call at all.
void WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t written = ::write(Fd, Bytes.data(), Bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw RuntimeError(std::string("cannot write to the screen: ") + std::strerror(errno));
    Bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

int RunTerm(std::span<char* const> Args) {
  PortOptions portOptions;
  bool echo = false;
  LineEndTarget mapOut = LineEndTarget::Keep;
  LineEndTarget mapIn = LineEndTarget::Keep;
  CommandLine cli("term [options]",
                  "An interactive terminal on a port: what you type goes to the port, what the\n"
                  "port receives goes to the screen. Keys are sent as typed (Ctrl-C too).\n"
                  "Exit with Ctrl-] (Ctrl and the right square bracket).");
  portOptions.AddTo(cli);
  cli.Flag("echo", "show what you type (local echo)", [&echo] { echo = true; });
  cli.Value("map-out", "END", "send every typed line end (Enter) as none (as typed), cr, lf or crlf",
            [&mapOut](const std::string& v) { mapOut = ParseLineEndTarget("map-out", v); });
  cli.Value("map-in", "END", "show every received line end as none (as received), cr, lf or crlf",
            [&mapIn](const std::string& v) { mapIn = ParseLineEndTarget("map-in", v); });
  cli.Note(
      "When stdin is not a terminal, its bytes are sent as they come, Ctrl-] has no\n"
      "meaning, and the session ends once all of it has been sent.\n"
      "The terminal is restored on every exit: Ctrl-], an error, or SIGINT, SIGTERM,\n"
      "SIGHUP or SIGQUIT.");
  if (!cli.Parse(Args)) return kExitOk;

  kep::TKepComPort port(nullptr);
  portOptions.Configure(port);
  // The option is added to the set that Configure left behind, because assigning EventError alone
  // would discard the options already chosen.
  port.SetPortOptions(port.PortOptions() + kep::TPortOptions{kep::EventError});
  // Opening comes before the switch to raw input, so an exception from it leaves the terminal
  // settings unchanged.
  OpenPort(port);

  const bool keyboard = isatty(STDIN_FILENO) == 1;
  // Stays empty when stdin is not a terminal. Otherwise its destructor restores the settings even
  // if an exception leaves this function.
  std::optional<RawTerminal> raw;
  if (keyboard) raw.emplace(STDIN_FILENO);
  // After the switch: once this is on the screen, every key goes to the port.
  std::fprintf(stderr, "kepcom term: connected to %s\n", DescribePort(port).c_str());
  if (keyboard) std::fputs("kepcom term: exit with Ctrl-]\n", stderr);
  std::fflush(stderr);
  LineEndMap toPort(mapOut);
  LineEndMap toScreen(mapIn);
  RunFailure failure;
  bool quit = false;
  bool inputEnded = false;
  uint64_t handedOver = 0;  // bytes given to Send
  uint64_t sent = 0;        // bytes reported by OnSendProgress

  port.SetOnDataAvailable([&](kep::TObject*) {
    failure.Guard([&] { WriteAll(STDOUT_FILENO, toScreen.Map(ReceiveAnnounced(port))); });
  });
  port.SetOnSendProgress([&](kep::TObject*, int32_t Count) { sent += static_cast<uint64_t>(Count); });
  // The transmit side can run empty many times while someone types, so this ends the session only
  // after the input itself has ended.
  port.SetOnDataSent([&](kep::TObject*) { quit = quit || inputEnded; });
  port.SetOnError([&](kep::TObject*, uint32_t Error) {
    if ((Error & kep::os::CE_IOE) != 0) {
      failure.Set(DescribeDeviceLoss(port));
    } else {
      // Errors other than a device loss are reported and the session goes on. The leading line
      // feed sets the message apart from device output that may have stopped in mid-line. WriteAll
      // can throw, hence the guard.
      failure.Guard([&] { WriteAll(STDERR_FILENO, "\n[kepcom term: " + DescribeLineErrors(Error) + "]\n"); });
    }
  });

  WakeEvent keys;
  InputReader reader(STDIN_FILENO, keys);
  const kep::os::HANDLE handles[] = {keys.Handle()};
  // Only one handle is passed to the pump, so the index carries no information and is ignored.
  auto onKeys = [&](size_t) {
    InputReader::Arrival arrival = reader.Take();
    std::string_view typed = arrival.bytes;
    // The exit key counts only on a keyboard, since piped data may contain the same byte. Keys
    // typed before it in the same arrival are still handed to Send, while the key and what follows
    // are dropped: "ab", Ctrl-], "cd" hands over "ab".
    if (keyboard) {
      const size_t exitKey = typed.find(kExitKey);
      if (exitKey != std::string_view::npos) {
        typed = typed.substr(0, exitKey);
        quit = true;
      }
    }
    const std::string bytes = toPort.Map(typed);
    if (!bytes.empty()) {
      // Echo shows the mapped bytes, so with --map-out crlf the screen gets the same CR LF as the
      // port.
      if (echo) WriteAll(STDOUT_FILENO, bytes);
      port.Send(bytes.data(), static_cast<int32_t>(bytes.size()));
      handedOver += bytes.size();
    }
    if (!arrival.error.empty()) failure.Set(arrival.error);
    // Checked after the last bytes have been added to handedOver. If 5000 were handed over and
    // 5000 reported sent, the session ends now, as no later OnDataSent need come; with 3000
    // reported, inputEnded lets OnDataSent end it. Empty input compares 0 with 0 and ends at once.
    if (arrival.ended) {
      inputEnded = true;
      quit = quit || sent >= handedOver;
    }
  };
  PumpUntil(port, [&] { return quit || failure.IsSet(); }, std::nullopt, handles, onKeys);
  // The terminal is restored before a failure is thrown or the closing line printed, so both
  // appear under the user's own settings. Without a keyboard this does nothing.
  raw.reset();
  failure.ThrowIfSet();
  if (keyboard) std::fputs("\nkepcom term: closed\n", stderr);
  port.SetOpen(false);
  return kExitOk;
}

}  // namespace kepcom
