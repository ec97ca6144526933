// The options every port-using subcommand shares: which port (--port N or
// --device PATH), its line settings, and settings files in the form-file
// format. Values are checked while parsing; Configure applies them to a
// component in a fixed order: the settings file (whose receive mode gives
// way to the subcommand's), then the port and the line options, then
// --save-settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "uKepComport.h"

namespace kepcom {

enum class FlowControl { None, RtsCts, XonXoff, DtrDsr };

class PortOptions {
 public:
  void AddTo(CommandLine& Cli);
  // Raises UsageError when no port is named, RuntimeError when a settings
  // file cannot be read or written.
  void Configure(kep::TKepComPort& Port) const;

 private:
  std::optional<int32_t> port_;
  std::string device_;
  std::optional<int32_t> baud_;
  std::optional<uint8_t> dataBits_;
  std::optional<kep::TParity> parity_;
  std::optional<kep::TStopBits> stopBits_;
  std::optional<FlowControl> flow_;
  std::optional<std::string> lineEnd_;
  std::optional<bool> dtr_;
  std::optional<bool> rts_;
  std::string settingsFile_;
  std::string saveSettingsFile_;
};

// Applies new line settings to an open or closed port, from text such as
// "115200", "7E2", "115200 8N1 rtscts" or "none" (each part optional, in any
// order). Raises UsageError for text that is none of these, and what the
// component raises when the device refuses a setting.
void ApplyLineSettings(kep::TKepComPort& Port, std::string_view Text);

// The lowest port number from From on that names nothing yet.
int32_t FreePortNumber(int32_t From = 1);

// The port number that names Device for this run: a number already mapped
// to it, else the lowest number that names nothing, mapped with SetPortPath.
int32_t MapDevice(const std::string& Device);

// Opens the port; raises RuntimeError with the component's text, which names
// the device and the reason ("Cannot open port '\\.\COM7' (/dev/pts/4): in use
// by process 4711 (minicom)").
void OpenPort(kep::TKepComPort& Port);

// "\\.\COM3 (/dev/ttyUSB0), 115200 8N1, flow none".
std::string DescribePort(const kep::TKepComPort& Port);

// Takes every announced byte (RxCount) of the port.
std::string ReceiveAnnounced(kep::TKepComPort& Port);

// "\\.\COM3 (/dev/ttyUSB0): the device went away", for OnError with CE_IOE.
std::string DescribeDeviceLoss(const kep::TKepComPort& Port);

// The CE_* flags of OnError in words: "framing error, break".
std::string DescribeLineErrors(uint32_t Error);

// "\\.\COM3".
std::string PortName(int32_t Port);

// What port n is without a mapping, for the help: "default table (COM1-32
// /dev/ttyS*, ...)". The platform's file: posix/ or win/default_port_table.cpp.
const char* DefaultPortTable();

}  // namespace kepcom
