// kepcom term: keyboard to port, port to screen, with a command key for what
// a terminal user needs while connected.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli.h"
#include "command_keys.h"
#include "commands.h"
#include "console.h"
#include "data_view.h"
#include "input_reader.h"
#include "kep/os.h"
#include "key_names.h"
#include "line_end_map.h"
#include "modem_lines.h"
#include "owner_loop.h"
#include "port_options.h"
#include "raw_terminal.h"
#include "session_log.h"
#include "uKepComport.h"

namespace kepcom {

namespace {

using namespace std::chrono_literals;

// Ctrl-], as in telnet: rarely needed by a device, and not a signal key.
constexpr char kDefaultExitKey = 0x1d;
// Ctrl-T, as in tio: free in most device protocols.
constexpr char kDefaultCommandKey = 0x14;
// Used both for the key parser, which gets it as the key that opens a prompt, and for the switch
// in Command, so the two cannot drift apart. The help table spells the letter out on its own.
constexpr char kSettingsCommand = 'c';
// The status and help texts state 250 ms as plain text and must be changed along with this.
constexpr auto kBreakLength = 250ms;
constexpr auto kPulseLength = 100ms;
// How often a lost device is looked for again.
constexpr auto kReconnectInterval = 200ms;

// The session works on its own copy, so the echo toggle changes that copy and not what RunTerm
// parsed. The hex and timestamps fields only set the view's starting state.
struct TermOptions {
  bool echo = false;
  bool hex = false;
  bool timestamps = false;
  bool reconnect = false;
  std::string logPath;
  bool logSent = false;
  char commandKey = kDefaultCommandKey;
  char exitKey = kDefaultExitKey;
  LineEndTarget mapOut = LineEndTarget::Keep;
  LineEndTarget mapIn = LineEndTarget::Keep;
};

const char* OnOff(bool On) { return On ? "on" : "off"; }

// Joins the input, the port and the screen. Handlers and commands mostly record what happened in
// quit_, lost_ and failure_; Run sees these flags when its wait ends and acts on them there, so a
// lost port is closed and reopened outside its own OnError.
class TermSession {
 public:
  // The handlers set here capture this, which is why the session cannot be copied and why its
  // destructor takes them off the port again.
  TermSession(kep::TKepComPort& Port, const TermOptions& Options, bool Keyboard)
      : port_(Port),
        options_(Options),
        keyboard_(Keyboard),
        keys_(Options.commandKey, Options.exitKey, std::string(1, kSettingsCommand)),
        toPort_(Options.mapOut),
        toScreen_(Options.mapIn) {
    view_.SetHex(Options.hex);
    view_.SetTimestamps(Options.timestamps);
    if (!Options.logPath.empty()) log_ = std::make_unique<SessionLog>(Options.logPath, Options.logSent);
    port_.SetOnDataAvailable([this](kep::TObject*) { failure_.Guard([this] { Show(ReceiveAnnounced(port_)); }); });
    port_.SetOnSendProgress([this](kep::TObject*, int32_t Count) { sent_ += static_cast<uint64_t>(Count); });
    // While input may still come, an empty transmit buffer is just a pause in typing. Once the
    // input has ended it means that the last bytes are out, and the session can close.
    port_.SetOnDataSent([this](kep::TObject*) { quit_ = quit_ || inputEnded_; });
    port_.SetOnError([this](kep::TObject*, uint32_t Error) {
      // A loss is only flagged here and left to Run. Other errors, such as a framing error, are
      // shown and the session goes on.
      if ((Error & kep::os::CE_IOE) != 0) {
        lost_ = true;
      } else {
        failure_.Guard([&] { Status(DescribeLineErrors(Error)); });
      }
    });
    port_.SetOnCtsChanged([this](kep::TObject*, bool On) {
      // Stored even if showing the status fails, so that the modem line command has the latest
      // state.
      lines_.cts = On;
      failure_.Guard([&] { Status(std::string("CTS ") + OnOff(On)); });
    });
    port_.SetOnDsrChanged([this](kep::TObject*, bool On) {
      lines_.dsr = On;
      failure_.Guard([&] { Status(std::string("DSR ") + OnOff(On)); });
    });
  }

  // The port outlives the session: its events must not reach it afterwards.
  ~TermSession() {
    port_.SetOnDataAvailable(nullptr);
    port_.SetOnSendProgress(nullptr);
    port_.SetOnDataSent(nullptr);
    port_.SetOnError(nullptr);
    port_.SetOnCtsChanged(nullptr);
    port_.SetOnDsrChanged(nullptr);
  }
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  // Alternates between waiting and handling a lost device. Quitting or a failure is checked before
  // the loss, so neither starts a reconnect when both are noted in the same wait.
  void Run() {
    // Declared before the reader, so it is destroyed after the reader, whose destructor first
    // joins the thread that uses the event.
    WakeEvent keys;
    InputReader reader(fileno(stdin), keys);
    const kep::os::HANDLE handles[] = {keys.Handle()};
    // There is just one handle to wait for, so its index is ignored.
    auto onKeys = [&](size_t) { failure_.Guard([&] { OnKeys(reader.Take()); }); };
    for (;;) {
      PumpUntil(port_, [&] { return quit_ || lost_ || failure_.IsSet(); }, std::nullopt, handles, onKeys);
      if (quit_ || failure_.IsSet()) break;
      if (!options_.reconnect) {
        // Without --reconnect a lost device is the failure that ThrowIfSet raises below.
        failure_.Set(DescribeDeviceLoss(port_));
        break;
      }
      Reconnect(handles, onKeys);
      if (quit_ || failure_.IsSet()) break;
    }
    // Closed before a kept failure is thrown, so that the log is also finished when the session
    // ends badly.
    if (log_) log_->Close();
    failure_.ThrowIfSet();
  }

 private:
  // Closes the port and tries to open it again every 200 ms until that works, the user quits or
  // something fails. Input is still handled between attempts, so the exit key and the commands
  // keep working while the device is away.
  void Reconnect(std::span<const kep::os::HANDLE> Handles, const std::function<void(size_t)>& OnKeys) {
    Status("Disconnected: " + DescribeDeviceLoss(port_));
    port_.SetOpen(false);
    // Cleared after the close; left set, it would end Run's next wait at once and close the new
    // connection.
    lost_ = false;
    // Both counters start again with the new connection, so that comparing them never mixes two.
    // If 100 bytes were handed over and 60 reported, sentBefore_ grows by 60 and the other 40 are
    // no longer waited for.
    sentBefore_ += sent_;
    sent_ = handedOver_ = 0;
    // An empty path means that there is no device path to show, and the port's own name stands in.
    const std::string path = kep::os::PortPath(port_.Port());
    Status("Waiting for " + (path.empty() ? PortName(port_.Port()) : path) + " to come back (" +
           KeyName(options_.exitKey) + " exits)");
    // Each outage gets its own single notice about typed text that is not sent.
    droppedWhileAway_ = false;
    while (!quit_ && !failure_.IsSet()) {
      // The wait comes before the attempt, so even the first open is tried only after the
      // interval. It ends early only for quitting or a failure.
      PumpUntil(port_, [&] { return quit_ || failure_.IsSet(); }, Clock::now() + kReconnectInterval, Handles,
                OnKeys);
      if (quit_ || failure_.IsSet()) return;
      // The open reports CTS and DSR again when they are on.
      lines_ = {};
      try {
        OpenPort(port_);
      } catch (const RuntimeError&) {
        continue;  // not back yet: the reason is whatever a missing device gives
      }
      ++reconnects_;
      Status("Connected to " + DescribePort(port_));
      return;
    }
  }

  // Keyboard input passes through the key parser, which separates commands from text; piped input
  // goes to the port untouched by it. The bytes are handled before the error and the end, since
  // one arrival can carry them together.
  void OnKeys(const InputReader::Arrival& Arrival) {
    if (keyboard_) {
      for (const KeyEvent& event : keys_.Feed(Arrival.bytes)) Handle(event);
    } else {
      SendToPort(Arrival.bytes);
    }
    if (!Arrival.error.empty()) failure_.Set(Arrival.error);
    if (Arrival.ended) {
      inputEnded_ = true;
      // Quits at once only if everything handed over has been reported sent. With 10 bytes handed
      // over and 4 reported, the session stays up and OnDataSent ends it later.
      quit_ = quit_ || sent_ >= handedOver_;
    }
  }

  void SendToPort(std::string_view Typed) {
    const std::string bytes = toPort_.Map(Typed);
    // A batch that is empty after mapping leaves no echo, no log record and no Send.
    if (bytes.empty()) return;
    // Text typed while the device is away is dropped, not queued for the next connection.
    if (!port_.Open()) {
      if (!droppedWhileAway_) Status("not connected: what you type is not sent");
      droppedWhileAway_ = true;
      return;
    }
    // Echo and log get the bytes after --map-out, as the port does. The echo does not pass through
    // --map-in, which is for received data.
    if (options_.echo) ShowNow(view_.Render(bytes));
    if (log_) log_->Sent(bytes);
    port_.Send(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Counted after Send, so bytes whose Send raised an exception are not waited for at the end of
    // the input.
    handedOver_ += bytes.size();
  }

  void Handle(const KeyEvent& Event) {
    switch (Event.kind) {
      case KeyEvent::kSend:
        SendToPort(Event.text);
        break;
      case KeyEvent::kExit:
        quit_ = true;
        break;
      case KeyEvent::kCommand:
        Command(Event.key);
        break;
      case KeyEvent::kPromptChanged:
        RedrawPrompt(Event.text);
        break;
      case KeyEvent::kPromptDone:
        // The prompt line is ended first, so that the result appears on a line below it.
        EndPrompt();
        // Text that cannot be parsed and a setting that the device refuses both end up as a status
        // line; the session goes on.
        try {
          ApplyLineSettings(port_, Event.text);
          Status("settings: " + DescribePort(port_));
        } catch (const std::exception& error) {
          Status(std::string("settings not changed: ") + error.what());
        }
        break;
      case KeyEvent::kPromptCancelled:
        EndPrompt();
        Status("settings not changed");
        break;
    }
  }

  // Runs one command key. A RuntimeError or a component exception becomes a status line, so a
  // failed command does not end the session; other exceptions pass on to the Guard around the
  // input handler.
  void Command(char Key) {
    try {
      switch (Key) {
        case '?':
          Help();
          break;
        case 'b':
          Escape(kep::os::SETBREAK, "send a break");
          // The sleep holds up this thread, so further keys are handled only after the break has
          // ended.
          std::this_thread::sleep_for(kBreakLength);
          Escape(kep::os::CLRBREAK, "end the break");
          Status("break sent (250 ms)");
          break;
        case 'd':
          RequireOpen();
          SetDtr(port_, !DtrOn(port_));
          // The state is read back from the port, so the line shows what it reports and not what
          // was asked for.
          Status(std::string("DTR ") + OnOff(DtrOn(port_)));
          break;
        case 'D':
          Pulse(SetDtr, DtrOn, "DTR");
          break;
        case 'r':
          RequireOpen();
          SetRts(port_, !RtsOn(port_));
          Status(std::string("RTS ") + OnOff(RtsOn(port_)));
          break;
        case 'R':
          Pulse(SetRts, RtsOn, "RTS");
          break;
        case 'm':
          Status(DescribeModemLines(port_, lines_));
          break;
        case 'i':
          Status(Describe());
          break;
        case kSettingsCommand:
          StartPrompt();
          break;
        case 'e':
          options_.echo = !options_.echo;
          Status(std::string("local echo ") + OnOff(options_.echo));
          break;
        case 'h':
          view_.SetHex(!view_.Hex());
          Status(std::string("hex view ") + OnOff(view_.Hex()));
          break;
        case 't':
          view_.SetTimestamps(!view_.Timestamps());
          Status(std::string("timestamps ") + OnOff(view_.Timestamps()));
          break;
        case 'l':
          ToggleLog();
          break;
        case 's':
          // The sent count spans all connections: 60 bytes before a loss and 25 since show as 85.
          Status("received " + std::to_string(received_) + " bytes, sent " + std::to_string(sent_ + sentBefore_) +
                 " bytes" + (reconnects_ ? ", reconnected " + std::to_string(reconnects_) + " times" : ""));
          break;
        case 'F':
          RequireOpen();
          port_.PurgeRx();
          port_.PurgeTx();
          Status("input and output queues flushed");
          break;
        case 'q':
          quit_ = true;
          break;
        default:
          // The key can be a control character, hence Printable.
          Status("no command '" + Printable(std::string(1, Key)) + "' (" + KeyName(options_.commandKey) +
                 " ? for help)");
      }
    } catch (const RuntimeError& error) {
      Status(error.what());
    } catch (const kep::Exception& error) {
      Status(error.what());
    }
  }

  // Guards the commands that need a device. Command turns the exception into a "not connected"
  // status line, for example while Reconnect is waiting.
  void RequireOpen() const {
    if (!port_.Open()) throw RuntimeError("not connected");
  }

  // The component's CommFunction gives no result: a failed escape leaves its
  // reason as the thread's last error, which a success leaves untouched.
  void Escape(kep::os::DWORD Code, const char* What) {
    RequireOpen();
    // Cleared first, since an error left by an earlier call would look like a failure of this one.
    kep::os::SetLastError(kep::os::ERROR_SUCCESS);
    port_.CommFunction(Code);
    // Read directly after the call, before anything else can change it.
    const kep::os::DWORD error = kep::os::GetLastError();
    if (error == kep::os::ERROR_NOT_SUPPORTED)
      throw RuntimeError(std::string("cannot ") + What + " (the device does not support it)");
    if (error != kep::os::ERROR_SUCCESS)
      throw RuntimeError(std::string("cannot ") + What + " (system error " + std::to_string(error) + ")");
  }

  // Set and IsOn must belong to the same line, which Name labels. The line is inverted for 100 ms
  // and then put back: a DTR that was on goes off and returns, shown as "DTR pulsed off for 100
  // ms, now on".
  void Pulse(void (*Set)(kep::TKepComPort&, bool), bool (*IsOn)(const kep::TKepComPort&), const char* Name) {
    RequireOpen();
    const bool was = IsOn(port_);
    Set(port_, !was);
    std::this_thread::sleep_for(kPulseLength);
    Set(port_, was);
    Status(std::string(Name) + " pulsed " + OnOff(!was) + " for 100 ms, now " + OnOff(was));
  }

  void ToggleLog() {
    if (log_) {
      // Closed before the message, so that "closed" is shown only if the close succeeded. Path and
      // size are read before the reset destroys the log.
      log_->Close();
      Status("log " + log_->Path() + " closed (" + FormatBytes(static_cast<double>(log_->Bytes())) + ")");
      log_.reset();
      return;
    }
    const std::string path = options_.logPath.empty() ? DefaultLogName() : options_.logPath;
    // If the file cannot be created, the constructor raises, log_ stays empty and Command shows
    // the reason.
    log_ = std::make_unique<SessionLog>(path, options_.logSent);
    Status("logging " + std::string(options_.logSent ? "both directions" : "what arrives") + " to " + path);
  }

  std::string Describe() const {
    std::string text = port_.Open() ? DescribePort(port_) : "not connected";
    // Hex and timestamps are read from the view, because their toggles change them there and not
    // in options_.
    text += std::string("; echo ") + OnOff(options_.echo) + ", hex " + OnOff(view_.Hex()) + ", timestamps " +
            OnOff(view_.Timestamps()) + ", log " + (log_ ? log_->Path() : std::string("off"));
    return text;
  }

  void Help() {
    const std::string key = KeyName(options_.commandKey);
    Status("commands: " + key + " and then");
    static constexpr const char* kLines[] = {
        "  ?  this help                     i  show the settings",
        "  b  send a break (250 ms)         m  show the modem lines",
        "  d  toggle DTR    D  pulse DTR    r  toggle RTS    R  pulse RTS",
        "  c  change the line settings (e.g. 115200 8N1 rtscts)",
        "  e  toggle local echo             h  toggle hex view",
        "  t  toggle timestamps             l  start or stop the log",
        "  s  show the byte counts          F  flush the input and output queues",
        "  q  exit",
    };
    // The rows go out without the bracketed prefix that Status adds, which keeps the columns
    // aligned.
    for (const char* line : kLines) StatusText(line);
    // Names the keys in force, which --escape and --exit-key may have changed.
    StatusText("  " + key + "  send " + key + " itself; " + KeyName(options_.exitKey) + " exits at any time");
  }

  // Leaves the cursor behind the prompt, without a line feed, for RedrawPrompt to write at. From
  // here until EndPrompt, Show holds received data back so that it does not land in the line being
  // edited.
  void StartPrompt() {
    StartOwnLine(stderr);
    std::fputs("[kepcom term: new line settings (Enter applies, Esc cancels)]: ", stderr);
    std::fflush(stderr);
    prompting_ = true;
    promptShown_ = 0;
  }

  // Gets the whole text but draws only the difference, which works for changes at the end. From
  // "7E2" to "7E", one character is erased with backspace, space, backspace; from "7E" to "7E1",
  // only "1" is written.
  void RedrawPrompt(const std::string& Text) {
    std::string edit;
    for (; promptShown_ > Text.size(); --promptShown_) edit += "\b \b";
    // The loop has brought promptShown_ down to at most the length of Text, so substr cannot go
    // out of range.
    edit += Text.substr(promptShown_);
    promptShown_ = Text.size();
    std::fputs(edit.c_str(), stderr);
    std::fflush(stderr);
  }

  // What arrived while the prompt was up follows it.
  void EndPrompt() {
    std::fputs("\n", stderr);
    std::fflush(stderr);
    // Must be cleared before Show is called, which would otherwise put the text straight back into
    // held_.
    prompting_ = false;
    // The line feed above went to stderr directly, so the view and the screen tracking are told
    // about it separately.
    view_.LineEnded();
    NoteScreenOutput("\n");
    std::string held;
    held.swap(held_);
    Show(held);
  }

  void Show(const std::string& Received) {
    if (Received.empty()) return;
    received_ += Received.size();
    if (log_) log_->Received(Received);
    if (prompting_) {
      held_ += Received;
      return;
    }
    // Line ends are mapped before rendering, so the hex view shows the mapped bytes as well.
    ShowNow(view_.Render(toScreen_.Map(Received)));
  }

  void ShowNow(const std::string& Shown) { WriteToScreen(Shown); }

  // A status line: always a line of its own, never inside received data.
  void Status(const std::string& Text) { StatusText("[kepcom term: " + Text + "]"); }

  // Ends a half-finished line first, then tells the view that the next data starts on a fresh one.
  void StatusText(const std::string& Line) {
    StartOwnLine(stderr);
    std::fputs((Line + "\n").c_str(), stderr);
    std::fflush(stderr);
    view_.LineEnded();
  }

  // Owned by RunTerm, which closes it after the session has run.
  kep::TKepComPort& port_;
  TermOptions options_;
  // False when stdin is not a terminal: the key parser is then bypassed.
  const bool keyboard_;
  CommandKeys keys_;
  LineEndMap toPort_;
  LineEndMap toScreen_;
  DataView view_;
  std::unique_ptr<SessionLog> log_;
  // CTS and DSR as last reported by their events; reset before each attempt to reopen.
  InputLines lines_;
  RunFailure failure_;
  bool quit_ = false;
  bool lost_ = false;
  bool inputEnded_ = false;
  bool droppedWhileAway_ = false;
  bool prompting_ = false;
  // How many characters of the edited text are on the screen, not counting the prompt itself.
  size_t promptShown_ = 0;
  std::string held_;
  uint64_t handedOver_ = 0;  // bytes given to Send
  uint64_t sent_ = 0;        // bytes reported by OnSendProgress since the last open
  uint64_t sentBefore_ = 0;  // ... before it
  uint64_t received_ = 0;
  int reconnects_ = 0;
};

}  // namespace

int RunTerm(std::span<char* const> Args) {
  PortOptions portOptions;
  TermOptions options;
  CommandLine cli("term [options]",
                  "An interactive terminal on a port: what you type goes to the port, what the\n"
                  "port receives goes to the screen. Keys are sent as typed (Ctrl-C too).\n"
                  "Exit with Ctrl-] (Ctrl and the right square bracket); Ctrl-T and then ? lists\n"
                  "the commands (break, DTR and RTS, line settings, hex view, timestamps, log).");
  portOptions.AddTo(cli);
  cli.Flag("echo", "show what you type (local echo)", [&options] { options.echo = true; });
  cli.Value("map-out", "END", "send every typed line end (Enter) as none (as typed), cr, lf or crlf",
            [&options](const std::string& v) { options.mapOut = ParseLineEndTarget("map-out", v); });
  cli.Value("map-in", "END", "show every received line end as none (as received), cr, lf or crlf",
            [&options](const std::string& v) { options.mapIn = ParseLineEndTarget("map-in", v); });
  cli.Flag("hex", "show the bytes in hex, 16 a row", [&options] { options.hex = true; });
  cli.Flag("timestamps", "start every line with the local time", [&options] { options.timestamps = true; });
  cli.Value("log", "FILE", "write what arrives to FILE, byte for byte",
            [&options](const std::string& v) { options.logPath = v; });
  cli.Flag("log-sent", "log both directions, one marked line per arrival or keystroke",
           [&options] { options.logSent = true; });
  cli.Flag("reconnect", "when the device goes away, wait for it and reopen it with the same settings",
           [&options] { options.reconnect = true; });
  cli.Value("escape", "KEY", "the command key (default ctrl-t)",
            [&options](const std::string& v) { options.commandKey = ParseKey("escape", v); });
  cli.Value("exit-key", "KEY", "the exit key (default ctrl-])",
            [&options](const std::string& v) { options.exitKey = ParseKey("exit-key", v); });
  cli.Note(
      "Status lines ([kepcom term: ...]) go to stderr, each on a line of its own: breaks,\n"
      "line errors, CTS and DSR changes as they come, and what the commands did.\n"
      "When stdin is not a terminal, its bytes are sent as they come, the command and\n"
      "exit keys have no meaning, and the session ends once all of it has been sent.\n"
      "The terminal is restored on every exit: the exit key, an error, or\n" +
      std::string(RawTerminal::RestoringEvents()) + ".");
  if (!cli.Parse(Args)) return kExitOk;
  // One key cannot both end the session and introduce a command.
  if (options.commandKey == options.exitKey)
    throw UsageError("--escape and --exit-key name the same key " + KeyName(options.exitKey));
  if (options.logSent && options.logPath.empty()) throw UsageError("--log-sent needs --log FILE");

  kep::TKepComPort port(nullptr);
  portOptions.Configure(port);
  // Added to the options that the port already has, not put in their place, and before the open.
  // The session's error, CTS and DSR handlers are the reason.
  port.SetPortOptions(port.PortOptions() + kep::TPortOptions{kep::EventError, kep::EventCtsDsr});
  // Opened while the terminal is still in its normal mode, so a failure here is reported on an
  // ordinary screen.
  OpenPort(port);

  const bool keyboard = IsTerminal(stdin);
  TermSession session(port, options, keyboard);
  // Declared after the session and so destroyed before it: if Run throws, the terminal is restored
  // while the exception unwinds. It stays empty for piped input, where there is no terminal to
  // switch.
  std::optional<RawTerminal> raw;
  if (keyboard) raw.emplace(fileno(stdin));
  // After the switch: once this is on the screen, every key goes to the port.
  std::fprintf(stderr, "kepcom term: connected to %s\n", DescribePort(port).c_str());
  if (keyboard)
    std::fprintf(stderr, "kepcom term: exit with %s, commands with %s (then ? for help)\n",
                 KeyName(options.exitKey).c_str(), KeyName(options.commandKey).c_str());
  std::fflush(stderr);
  session.Run();
  // Restores the terminal before the closing message is written.
  raw.reset();
  if (keyboard) std::fputs("\nkepcom term: closed\n", stderr);
  port.SetOpen(false);
  return kExitOk;
}

}  // namespace kepcom
