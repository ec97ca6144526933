/*
 * Turns command-line options into the settings of a TKepComPort, opens the port, and words its
 * state and errors. The callbacks made by AddTo only parse and store; Configure later applies the
 * values in a fixed order: the settings file, the single options over it, DTR and RTS after the
 * flow control, and saving last. MapDevice ties a device path to a port number, which the later
 * path lookups go by. ApplyLineSettings changes rate, framing and flow control from one line of
 * text, with the same ApplyFlow as Configure.
 */
#include "port_options.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "KepComPortProperties.h"
#include "KepLineEndText.h"
#include "console.h"
#include "kep/forms.h"
#include "kep/os.h"

namespace kepcom {

namespace {

// Also the upper limit of the baud rate, as both are kept as int32_t.
constexpr int32_t kHighestPort = 2147483647;

// A device path in the form it is compared in: symbolic links (such as
// /dev/serial/by-id/...) resolved where the path exists.
std::string ComparablePath(const std::string& Path) {
  // Anything else, such as \\.\COM3, is no file system path to resolve and is compared as it
  // stands.
  if (!Path.starts_with('/')) return Path;
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist, and the error_code overload
  // reports a failure without raising. The path is then compared unresolved.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(Path, error);
  return error ? Path : resolved.string();
}

// Writes all five settings whatever the choice, so that nothing of an earlier mode stays behind. A
// line that does no handshake is switched on, which is why a wish to hold it off has to be applied
// afterwards.
void ApplyFlow(kep::TFlowCtrl& Flow, FlowControl Choice) {
  Flow.SetTxCtsFlow(Choice == FlowControl::RtsCts);
  Flow.SetRxRtsControl(Choice == FlowControl::RtsCts ? kep::rtsHandshake : kep::rtsEnable);
  Flow.SetTxDsrFlow(Choice == FlowControl::DtrDsr);
  Flow.SetRxDtrControl(Choice == FlowControl::DtrDsr ? kep::dtrHandshake : kep::dtrEnable);
  Flow.SetXonOff(Choice == FlowControl::XonXoff);
}

// One direction is enough to name a mode. Settings from a file can combine several, which gives a
// text such as "rtscts+xonxoff".
std::string DescribeFlow(const kep::TFlowCtrl& Flow) {
  std::string text;
  auto add = [&text](const char* name) { text += (text.empty() ? "" : "+") + std::string(name); };
  if (Flow.TxCtsFlow() || Flow.RxRtsControl() == kep::rtsHandshake) add("rtscts");
  if (Flow.TxDsrFlow() || Flow.RxDtrControl() == kep::dtrHandshake) add("dtrdsr");
  if (Flow.XonXoff()) add("xonxoff");
  return text.empty() ? "none" : text;
}

// In the order of FlowControl.
const std::initializer_list<std::string_view> kFlowNames = {"none", "rtscts", "xonxoff", "dtrdsr"};

// The number of the first line of a settings file that sets Property, for
// the messages of values that the file's reader took but the port cannot.
std::optional<size_t> LineSetting(const std::string& Path, std::string_view Property) {
  // A file that cannot be read yields no lines, and the message then simply lacks a line number.
  std::ifstream file(Path);
  std::string line;
  for (size_t number = 1; std::getline(file, line); ++number) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A line no longer than the name has no room for the separator that must follow it.
    if (text.size() <= Property.size()) continue;
    bool same = true;
    for (size_t i = 0; i < Property.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(text[i])) ==
                         std::tolower(static_cast<unsigned char>(Property[i]));
    const std::string_view after = text.substr(Property.size());
    // The character after the name must be a space or '=', or "Port" would also match a longer
    // name that begins with it.
    if (same && (after.starts_with(' ') || after.starts_with('='))) return number;
  }
  return std::nullopt;
}

// The settings a file may hold but the command line would refuse.
void CheckLoadedSettings(const kep::TKepComPort& Port, const std::string& Path) {
  auto refuse = [&Path](std::string_view Property, const std::string& Value, const std::string& Allowed) {
    const std::optional<size_t> line = LineSetting(Path, Property);
    throw RuntimeError(Printable(Path) + (line ? ": line " + std::to_string(*line) : std::string()) + ": " +
                       std::string(Property) + " = " + Value + " is outside " + Allowed);
  };
  if (Port.Baudrate() < 1) refuse("Baudrate", std::to_string(Port.Baudrate()), "1..2147483647");
  if (Port.ByteSize() < 5 || Port.ByteSize() > 8) refuse("ByteSize", std::to_string(Port.ByteSize()), "5..8");
  if (Port.Port() < 1) refuse("Port", std::to_string(Port.Port()), "1..2147483647");
}

// Text as an error message quotes it: the start of a long one is enough to
// recognise it, and the message stays one line.
std::string Quoted(const std::string& Text) {
  constexpr size_t kShown = 40;
  // The limit counts bytes of the raw text, before Printable can lengthen it. A text of 100 bytes
  // shows its first 40 and then "(100 bytes)".
  if (Text.size() <= kShown) return "'" + Printable(Text) + "'";
  return "'" + Printable(Text.substr(0, kShown)) + "...' (" + std::to_string(Text.size()) + " bytes)";
}

// The bytes of a "#13#10" text, by the rules of the LineEnd property editor.
std::string ParseLineEnd(const std::string& Text) {
  try {
    std::string bytes;
    // The editor's rules give one UTF-16 unit per character code, and each becomes one byte:
    // "#13#10" yields the two bytes CR and LF.
    for (const char16_t code : kep::LineEndFromText(kep::FromUtf8(Text))) bytes += static_cast<char>(code);
    return bytes;
  } catch (const kep::Exception& error) {
    // Raised anew as a UsageError, so that a mistyped option ends with the usage exit code and not
    // the runtime one.
    throw UsageError("--line-end: " + Quoted(Text) + " is not a line end such as '#13#10' (" +
                     error.what() + ")");
  }
}

}  // namespace

std::string PortName(int32_t Port) { return "\\\\.\\COM" + std::to_string(Port); }

// The callbacks hold this, so the object must stay alive and in place until the command line has
// been parsed. An option not given leaves its member unset, which tells Configure not to touch
// that setting.
void PortOptions::AddTo(CommandLine& Cli) {
  Cli.Value("port", "N", "the port \\\\.\\COM<N> (see 'kepcom list')", [this](const std::string& v) {
    // ParseInteger gets the allowed range, so the narrowing cast cannot lose anything.
    port_ = static_cast<int32_t>(ParseInteger("port", v, 1, kHighestPort));
  });
  Cli.Value("device", "PATH", "the device at PATH (mapped to a free port number for this run)",
            [this](const std::string& v) {
              if (v.empty()) throw UsageError("--device: empty path");
              device_ = v;
            });
  Cli.Value("baud", "RATE", "bits per second (default 9600)", [this](const std::string& v) {
    baud_ = static_cast<int32_t>(ParseInteger("baud", v, 1, kHighestPort));
  });
  Cli.Value("data", "BITS", "data bits, 5 to 8 (default 8)", [this](const std::string& v) {
    dataBits_ = static_cast<uint8_t>(ParseInteger("data", v, 5, 8));
  });
  Cli.Value("parity", "P", "none, odd, even, mark or space (default none)", [this](const std::string& v) {
    // The index of the matching word is cast to the enum, so the words must stand in the order of
    // TParity; stop bits and flow control work the same way.
    parity_ = static_cast<kep::TParity>(ParseChoice("parity", v, {"none", "odd", "even", "mark", "space"}));
  });
  Cli.Value("stop", "BITS", "stop bits: 1, 1.5 or 2 (default 1)", [this](const std::string& v) {
    stopBits_ = static_cast<kep::TStopBits>(ParseChoice("stop", v, {"1", "1.5", "2"}));
  });
  Cli.Value("flow", "MODE", "none, rtscts, xonxoff or dtrdsr (default none)", [this](const std::string& v) {
    flow_ = static_cast<FlowControl>(ParseChoice("flow", v, kFlowNames));
  });
  Cli.Value("dtr", "on|off", "hold DTR on or off from the open on (default on)",
            [this](const std::string& v) { dtr_ = ParseChoice("dtr", v, {"off", "on"}) == 1; });
  Cli.Value("rts", "on|off", "hold RTS on or off from the open on (default on)",
            [this](const std::string& v) { rts_ = ParseChoice("rts", v, {"off", "on"}) == 1; });
  Cli.Value("line-end", "CODES", "line end as character codes (default '#13#10')",
            [this](const std::string& v) { lineEnd_ = ParseLineEnd(v); });
  Cli.Value("settings", "FILE", "load the port settings from FILE (form-file format)",
            [this](const std::string& v) { settingsFile_ = v; });
  Cli.Value("save-settings", "FILE", "save the resulting port settings to FILE",
            [this](const std::string& v) { saveSettingsFile_ = v; });
}

// Checks that the port is named exactly once on the command line, or else left to the settings
// file, before it changes anything in Port.
void PortOptions::Configure(kep::TKepComPort& Port) const {
  if (port_ && !device_.empty()) throw UsageError("--port and --device name the port twice: give one");
  if (!port_ && device_.empty() && settingsFile_.empty())
    throw UsageError("no port given: use --port N or --device PATH (see 'kepcom list')");
  // The form-file registry learns the component's properties here.
  if (!settingsFile_.empty() || !saveSettingsFile_.empty()) kep::RegisterKepComPortClasses();
  if (!settingsFile_.empty()) {
    try {
      kep::LoadComponentFromFile(&Port, settingsFile_);
    } catch (const kep::Exception& error) {
      // A binary file's bytes in the reader's message stay escaped.
      throw RuntimeError(Printable(error.what()));
    }
    // Runs before the options are applied, so a bad value in the file is refused even when an
    // option would replace it.
    CheckLoadedSettings(Port, settingsFile_);
    // The receive mode belongs to the subcommand, not to the file.
    Port.SetLineMode(false);
    Port.SetRxThresholdUse(false);
    Port.SetRxTimeout(0);
  }
  // From here on the options overwrite what the file set; those not given keep the file's value,
  // or the component's own without a file.
  if (port_) Port.SetPort(*port_);
  if (!device_.empty()) Port.SetPort(MapDevice(device_));
  if (baud_) Port.SetBaudRate(*baud_);
  if (dataBits_) Port.SetByteSize(*dataBits_);
  if (parity_) Port.SetParity(*parity_);
  if (stopBits_) Port.SetStopBits(*stopBits_);
  // Has to come before DTR and RTS: ApplyFlow turns both lines on, so with "--flow none --dtr off"
  // the reverse order would end with DTR on.
  if (flow_) ApplyFlow(*Port.FlowCtrl(), *flow_);
  if (lineEnd_) Port.SetLineEnd(*lineEnd_);
  kep::TFlowCtrl& flow = *Port.FlowCtrl();
  if (dtr_) {
    // The handshake may come from --flow or from the settings file. Setting a fixed level would
    // silently undo it, so the contradiction is refused.
    if (flow.RxDtrControl() == kep::dtrHandshake)
      throw UsageError("--dtr: DTR is under DTR/DSR flow control; give --flow to change that");
    flow.SetRxDtrControl(*dtr_ ? kep::dtrEnable : kep::dtrDisable);
  }
  if (rts_) {
    if (flow.RxRtsControl() == kep::rtsHandshake || flow.RxRtsControl() == kep::rtsToggle)
      throw UsageError("--rts: RTS is under RTS/CTS flow control; give --flow to change that");
    flow.SetRxRtsControl(*rts_ ? kep::rtsEnable : kep::rtsDisable);
  }
  // Comes last, so the file holds the result of the loaded settings and all options together.
  if (!saveSettingsFile_.empty()) {
    // The saved object needs a name to be written under; one that the port already has is kept.
    if (Port.Name().empty()) Port.SetName(u"KepComPort1");
    try {
      kep::SaveComponentToFile(&Port, saveSettingsFile_);
    } catch (const kep::Exception& error) {
      throw RuntimeError(error.what());
    }
  }
}

// Takes words in any order, such as "115200 8N1 rtscts". Each is tried as a rate, then as a flow
// mode, then as a framing; when two words set the same thing, the later one wins.
void ApplyLineSettings(kep::TKepComPort& Port, std::string_view Text) {
  // The position of a letter is its TParity value: N is 0, O is 1, E is 2, M is 3 and S is 4.
  static constexpr std::string_view kParity = "NOEMS";
  std::istringstream words{std::string(Text)};
  std::string word;
  bool any = false;
  while (words >> word) {
    any = true;
    // A framing has a parity letter in it, so a word of digits alone can only be a rate.
    if (word.find_first_not_of("0123456789") == std::string::npos) {
      Port.SetBaudRate(static_cast<int32_t>(ParseInteger("baud", word, 1, kHighestPort)));
      continue;
    }
    // A word that is not found gives the size of the list as its index, which falls through to the
    // framing.
    const auto flow = static_cast<size_t>(std::find(kFlowNames.begin(), kFlowNames.end(), word) - kFlowNames.begin());
    if (flow < kFlowNames.size()) {
      ApplyFlow(*Port.FlowCtrl(), static_cast<FlowControl>(flow));
      continue;
    }
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length is checked first because a short word has no second character. "7e1.5" becomes
    // "7E1.5": seven data bits, parity index 2 (even) and stop "1.5". upper[0] always exists, as
    // the stream never yields an empty word.
    const size_t parity = upper.size() >= 3 ? kParity.find(upper[1]) : std::string_view::npos;
    const std::string stop = upper.size() >= 3 ? upper.substr(2) : "";
    if (upper[0] < '5' || upper[0] > '8' || parity == std::string_view::npos ||
        (stop != "1" && stop != "1.5" && stop != "2"))
      throw UsageError("'" + Printable(word) + "' is none of RATE, a framing such as 8N1, or " +
                       "none, rtscts, xonxoff, dtrdsr");
    Port.SetByteSize(static_cast<uint8_t>(upper[0] - '0'));
    Port.SetParity(static_cast<kep::TParity>(parity));
    Port.SetStopBits(stop == "1" ? kep::sbOne : stop == "1.5" ? kep::sbOne_5 : kep::sbTwo);
  }
  // Reached with any still false when the text is empty or only white space.
  if (!any) throw UsageError("no settings given");
}

// Looks for the device among the mapped ports first, so a /dev/serial/by-id link to a device that
// already has a number gets that same number. Only an unknown device takes a free one, and it is
// stored under the path as given, not the resolved one.
int32_t MapDevice(const std::string& Device) {
  const std::string wanted = ComparablePath(Device);
  for (const int32_t n : kep::os::MappedPorts())
    if (ComparablePath(kep::os::PortPath(n)) == wanted) return n;
  const int32_t n = FreePortNumber();
  kep::os::SetPortPath(n, Device);
  return n;
}

int32_t FreePortNumber(int32_t From) {
  // On Windows every number names its own \\.\COMn: one that no device has
  // is as free as a number that names nothing.
  const std::vector<int32_t> present = kep::os::MappedPorts();
  // A number without a path is free, and one whose path differs from its own \\.\COMn name is
  // taken. Only for a path equal to that name does the list of present ports decide.
  auto taken = [&present](int32_t n) {
    const std::string path = kep::os::PortPath(n);
    return !path.empty() && (path != PortName(n) || std::ranges::find(present, n) != present.end());
  };
  // Counts upwards, so the result is the lowest free number that is not below From.
  int32_t n = From;
  while (taken(n)) ++n;
  return n;
}

void OpenPort(kep::TKepComPort& Port) {
  try {
    Port.SetOpen(true);
  } catch (const kep::EKepComPort& error) {
    // The component's text names the device and says why.
    std::string message = error.what();
    // The hint is added only when the number leads to no path at all. Where a path exists, the
    // cause lies with the device and mapping advice would mislead.
    if (kep::os::PortPath(Port.Port()).empty())
      message += " (use --device PATH, or set KEP_COM" + std::to_string(Port.Port()) + "=PATH)";
    throw RuntimeError(message);
  }
}

std::string ReceiveAnnounced(kep::TKepComPort& Port) {
  // RxCount is unsigned while Receive takes an int32_t, so the size is capped at INT32_MAX before
  // the cast.
  std::string bytes(std::min<uint32_t>(Port.RxCount(), INT32_MAX), '\0');
  // Cuts the string to the count that Receive returned, so no filler zeros are passed on as data.
  bytes.resize(Port.Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
  return bytes;
}

std::string DescribeDeviceLoss(const kep::TKepComPort& Port) {
  const std::string path = kep::os::PortPath(Port.Port());
  return PortName(Port.Port()) + (path.empty() ? "" : " (" + path + ")") + ": the device went away";
}

// Error is a set of flags, and several can be set at once: CE_FRAME with CE_BREAK gives "framing
// error, break", in the order of the table.
std::string DescribeLineErrors(uint32_t Error) {
  static constexpr struct {
    uint32_t flag;
    const char* name;
  } kNames[] = {{kep::os::CE_RXOVER, "input overflow"}, {kep::os::CE_OVERRUN, "overrun"},
                {kep::os::CE_RXPARITY, "parity error"},  {kep::os::CE_FRAME, "framing error"},
                {kep::os::CE_BREAK, "break"},            {kep::os::CE_TXFULL, "output full"}};
  std::string text;
  for (const auto& entry : kNames)
    if ((Error & entry.flag) != 0) text += (text.empty() ? "" : ", ") + std::string(entry.name);
  if (!text.empty()) return text;
  char code[16];
  // Only when no known flag is set is the raw value shown, at least four digits wide. Eight
  // digits, the most a uint32_t needs, still fit the buffer.
  std::snprintf(code, sizeof code, "0x%04x", Error);
  return std::string("line error ") + code;
}

// Gives a line such as "\\.\COM3 (/dev/ttyUSB0), 9600 8N1, flow none"; the path is left out when
// the number has none.
std::string DescribePort(const kep::TKepComPort& Port) {
  // Indexed by the enum values, so both tables must keep the order of TParity and TStopBits.
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
  const std::string path = kep::os::PortPath(Port.Port());
  return PortName(Port.Port()) + (path.empty() ? "" : " (" + path + ")") + ", " +
         std::to_string(Port.Baudrate()) + " " + std::to_string(Port.ByteSize()) + kParity[Port.Parity()] +
         kStopBits[Port.StopBits()] + ", flow " + DescribeFlow(*Port.FlowCtrl());
}

}  // namespace kepcom
