#include "port_options.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kep/forms.h"
#include "kep/os.h"
#include "uKepComportE.h"

namespace kepcom {

namespace {

constexpr int32_t kHighestPort = 2147483647;

// A device path in the form it is compared in: symbolic links (such as
// /dev/serial/by-id/...) resolved where the path exists.
std::string ComparablePath(const std::string& Path) {
  if (!Path.starts_with('/')) return Path;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(Path, error);
  return error ? Path : resolved.string();
}

void ApplyFlow(kep::TFlowCtrl& Flow, FlowControl Choice) {
  Flow.SetTxCtsFlow(Choice == FlowControl::RtsCts);
  Flow.SetRxRtsControl(Choice == FlowControl::RtsCts ? kep::rtsHandshake : kep::rtsEnable);
  Flow.SetTxDsrFlow(Choice == FlowControl::DtrDsr);
  Flow.SetRxDtrControl(Choice == FlowControl::DtrDsr ? kep::dtrHandshake : kep::dtrEnable);
  Flow.SetXonOff(Choice == FlowControl::XonXoff);
}

std::string DescribeFlow(const kep::TFlowCtrl& Flow) {
  std::string text;
  auto add = [&text](const char* name) { text += (text.empty() ? "" : "+") + std::string(name); };
  if (Flow.TxCtsFlow() || Flow.RxRtsControl() == kep::rtsHandshake) add("rtscts");
  if (Flow.TxDsrFlow() || Flow.RxDtrControl() == kep::dtrHandshake) add("dtrdsr");
  if (Flow.XonXoff()) add("xonxoff");
  return text.empty() ? "none" : text;
}

// The bytes of a "#13#10" text, by the rules of the LineEnd property editor.
std::string ParseLineEnd(const std::string& Text) {
  try {
    kep::TKepComPortLineEndProperty editor;
    std::string bytes;
    for (const char16_t code : editor.SetLineEnd(kep::FromUtf8(Text))) bytes += static_cast<char>(code);
    return bytes;
  } catch (const kep::Exception& error) {
    throw UsageError("--line-end: '" + Text + "' is not a line end such as '#13#10' (" + error.what() +
                     ")");
  }
}

}  // namespace

std::string PortName(int32_t Port) { return "\\\\.\\COM" + std::to_string(Port); }

void PortOptions::AddTo(CommandLine& Cli) {
  Cli.Value("port", "N", "the port \\\\.\\COM<N> (see 'kepcom list')", [this](const std::string& v) {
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
    parity_ = static_cast<kep::TParity>(ParseChoice("parity", v, {"none", "odd", "even", "mark", "space"}));
  });
  Cli.Value("stop", "BITS", "stop bits: 1, 1.5 or 2 (default 1)", [this](const std::string& v) {
    stopBits_ = static_cast<kep::TStopBits>(ParseChoice("stop", v, {"1", "1.5", "2"}));
  });
  Cli.Value("flow", "MODE", "none, rtscts, xonxoff or dtrdsr (default none)", [this](const std::string& v) {
    flow_ = static_cast<FlowControl>(ParseChoice("flow", v, {"none", "rtscts", "xonxoff", "dtrdsr"}));
  });
  Cli.Value("line-end", "CODES", "line end as character codes (default '#13#10')",
            [this](const std::string& v) { lineEnd_ = ParseLineEnd(v); });
  Cli.Value("settings", "FILE", "load the port settings from FILE (form-file format)",
            [this](const std::string& v) { settingsFile_ = v; });
  Cli.Value("save-settings", "FILE", "save the resulting port settings to FILE",
            [this](const std::string& v) { saveSettingsFile_ = v; });
}

void PortOptions::Configure(kep::TKepComPort& Port) const {
  if (port_ && !device_.empty()) throw UsageError("--port and --device name the port twice: give one");
  if (!port_ && device_.empty() && settingsFile_.empty())
    throw UsageError("no port given: use --port N or --device PATH (see 'kepcom list')");
  // The form-file registry learns the component's properties here.
  if (!settingsFile_.empty() || !saveSettingsFile_.empty()) kep::Register();
  if (!settingsFile_.empty()) {
    try {
      kep::LoadComponentFromFile(&Port, settingsFile_);
    } catch (const kep::Exception& error) {
      throw RuntimeError(error.what());
    }
    // The receive mode belongs to the subcommand, not to the file.
    Port.SetLineMode(false);
    Port.SetRxThresholdUse(false);
    Port.SetRxTimeout(0);
  }
  if (port_) Port.SetPort(*port_);
  if (!device_.empty()) Port.SetPort(MapDevice(device_));
  if (baud_) Port.SetBaudRate(*baud_);
  if (dataBits_) Port.SetByteSize(*dataBits_);
  if (parity_) Port.SetParity(*parity_);
  if (stopBits_) Port.SetStopBits(*stopBits_);
  if (flow_) ApplyFlow(*Port.FlowCtrl(), *flow_);
  if (lineEnd_) Port.SetLineEnd(*lineEnd_);
  if (!saveSettingsFile_.empty()) {
    if (Port.Name().empty()) Port.SetName(u"KepComPort1");
    try {
      kep::SaveComponentToFile(&Port, saveSettingsFile_);
    } catch (const kep::Exception& error) {
      throw RuntimeError(error.what());
    }
  }
}

int32_t MapDevice(const std::string& Device) {
  const std::string wanted = ComparablePath(Device);
  for (const int32_t n : kep::os::MappedPorts())
    if (ComparablePath(kep::os::PortPath(n)) == wanted) return n;
  const int32_t n = FreePortNumber();
  kep::os::SetPortPath(n, Device);
  return n;
}

int32_t FreePortNumber(int32_t From) {
  int32_t n = From;
  while (!kep::os::PortPath(n).empty()) ++n;
  return n;
}

void OpenPort(kep::TKepComPort& Port) {
  try {
    Port.SetOpen(true);
  } catch (const kep::EKepComPort& error) {
    // The component's text names the device and says why.
    std::string message = error.what();
    if (kep::os::PortPath(Port.Port()).empty())
      message += " (use --device PATH, or set KEP_COM" + std::to_string(Port.Port()) + "=PATH)";
    throw RuntimeError(message);
  }
}

std::string ReceiveAnnounced(kep::TKepComPort& Port) {
  std::string bytes(std::min<uint32_t>(Port.RxCount(), INT32_MAX), '\0');
  bytes.resize(Port.Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
  return bytes;
}

std::string DescribeDeviceLoss(const kep::TKepComPort& Port) {
  const std::string path = kep::os::PortPath(Port.Port());
  return PortName(Port.Port()) + (path.empty() ? "" : " (" + path + ")") + ": the device went away";
}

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
  std::snprintf(code, sizeof code, "0x%04x", Error);
  return std::string("line error ") + code;
}

std::string DescribePort(const kep::TKepComPort& Port) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
  const std::string path = kep::os::PortPath(Port.Port());
  return PortName(Port.Port()) + (path.empty() ? "" : " (" + path + ")") + ", " +
         std::to_string(Port.Baudrate()) + " " + std::to_string(Port.ByteSize()) + kParity[Port.Parity()] +
         kStopBits[Port.StopBits()] + ", flow " + DescribeFlow(*Port.FlowCtrl());
}

}  // namespace kepcom
