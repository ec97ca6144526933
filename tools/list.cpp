// kepcom list: the present ports and what the system knows of them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "port_options.h"
#include "uKepComport.h"

namespace kepcom {

namespace {

// Pads to four digits, so 0x403 reads "0403"; the buffer has room for the four digits of a
// uint16_t and the terminator.
std::string HexId(uint16_t Id) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04x", Id);
  return text.data();
}

// In the JSON: the state as a word for scripts.
const char* StateKey(kep::TKepPortState State) {
  // Scripts compare these words, so they are kept apart from the wording of StateText. Any state
  // without a case of its own reads as free.
  switch (State) {
    case kep::psBusy: return "busy";
    case kep::psNoPermission: return "no_permission";
    case kep::psUnknown: return "unknown";
    default: return "free";
  }
}

// In the table: what a user can act on, "in use by 4711 (minicom)" or
// "no permission (group dialout)".
std::string StateText(const kep::TKepPortInfo& Port) {
  switch (Port.State) {
    case kep::psBusy:
      // A process id of 0 stands for a holder that is not known, and then the name is not looked
      // at either.
      if (Port.HolderProcessId == 0) return "in use";
      return "in use by " + std::to_string(Port.HolderProcessId) +
             (Port.HolderName.empty() ? "" : " (" + Port.HolderName + ")");
    case kep::psNoPermission:
      return Port.Group.empty() ? "no permission" : "no permission (group " + Port.Group + ")";
    case kep::psUnknown:
      return "unknown";
    default:
      return "free";
  }
}

// The fields, their order and their meaning are documented in the README:
// scripts rely on them. What is unknown is null, never left out.
void PrintJson(const std::vector<kep::TKepPortInfo>& Ports) {
  using Json = nlohmann::ordered_json;
  // A default-made Json is null, which keeps the key in the object when the text is empty.
  auto optional = [](const std::string& Text) { return Text.empty() ? Json() : Json(Text); };
  // Made as an array from the start, so that a system without ports prints an empty list and not
  // null.
  Json ports = Json::array();
  for (const kep::TKepPortInfo& port : Ports) {
    // ordered_json keeps the fields in the order written here; the plain json type would sort them
    // by name. The USB ids depend on HasUsbIds and not on their value, so an id of 0 is still
    // printed as "0000".
    ports.push_back({
        {"port", port.Port},
        {"name", PortName(port.Port)},
        {"device", port.Device},
        {"in_use", port.State == kep::psBusy},
        {"vendor_id", port.HasUsbIds ? Json(HexId(port.VendorId)) : Json()},
        {"product_id", port.HasUsbIds ? Json(HexId(port.ProductId)) : Json()},
        {"manufacturer", optional(port.Manufacturer)},
        {"product", optional(port.Product)},
        {"serial_number", optional(port.SerialNumber)},
        {"driver", optional(port.Driver)},
        {"state", StateKey(port.State)},
        {"holder_pid", port.HolderProcessId != 0 ? Json(port.HolderProcessId) : Json()},
        {"holder_name", optional(port.HolderName)},
        {"group", optional(port.Group)},
        {"aliases", port.Aliases},
    });
  }
  const Json document = {{"ports", std::move(ports)}};
  // Bytes of a name that are not UTF-8 become U+FFFD instead of failing the listing.
  std::puts(document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Works in two passes: all cells are made as text first, because a column's width is known only
// once its longest cell is, and then the rows are padded and printed.
void PrintTable(const std::vector<kep::TKepPortInfo>& Ports) {
  if (Ports.empty()) {
    std::puts("No ports found. Map a device with KEP_COM<n>=PATH, or name it with --device PATH.");
    return;
  }
  using Row = std::array<std::string, 8>;
  // The headings are row 0 of the same table, so they count towards the column widths like any
  // other cell.
  std::vector<Row> rows = {{"PORT", "DEVICE", "USB ID", "MANUFACTURER", "PRODUCT", "SERIAL", "DRIVER", "STATE"}};
  auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  for (const kep::TKepPortInfo& port : Ports) {
    rows.push_back({"COM" + std::to_string(port.Port), port.Device,
                    port.HasUsbIds ? HexId(port.VendorId) + ":" + HexId(port.ProductId) : "-",
                    orDash(port.Manufacturer), orDash(port.Product), orDash(port.SerialNumber),
                    orDash(port.Driver), StateText(port)});
  }
  // Starts at zero and grows to the longest cell of each column.
  std::array<size_t, 8> width{};
  for (const Row& row : rows)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  const Style style(stdout);
  // Row 0 is the header, so row r shows Ports[r - 1]. The styling goes on after the padding, so
  // nothing it adds can disturb the widths.
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      std::string cell = rows[r][c];
      // The width is the largest in its column, so the subtraction cannot go below zero. With
      // "COM10" present, "COM3" gets 5 - 4 + 2 = 3 spaces. The last column is left unpadded, which
      // avoids trailing blanks.
      if (c + 1 < rows[r].size()) cell += std::string(width[c] - cell.size() + 2, ' ');
      line += cell;
    }
    std::puts((r == 0 ? style.Bold(line) : line).c_str());
    // The port's other names (/dev/serial/by-id/...), each on a line below its row.
    if (r != 0)
      for (const std::string& alias : Ports[r - 1].Aliases) std::puts(style.Dim("      " + alias).c_str());
  }
}

}  // namespace

// The flag's callback writes to the local json while Parse runs, so the choice of output can be
// made only after Parse. Usage errors are not caught here; main turns them into an exit code.
int RunList(std::span<char* const> Args) {
  bool json = false;
  CommandLine cli("list [--json]",
                  "Lists the present serial ports, opening none: number, device path, USB vendor\n"
                  "and product id, manufacturer, product, serial number, driver, and whether the\n"
                  "port is free, in use (by which process, where that can be seen) or not\n"
                  "permitted (and which group owns it); below each row its /dev/serial names.");
  cli.Flag("json", "print the list as JSON, for scripts", [&json] { json = true; });
  cli.Note("Port n is the device in the environment variable KEP_COM<n> when set, else the\n" +
           std::string(DefaultPortTable()) + "\nunless KEP_COM_DEFAULTS=0.");
  // False means that there is nothing left to do, and the command ends as a success without asking
  // for the ports.
  if (!cli.Parse(Args)) return kExitOk;
  const std::vector<kep::TKepPortInfo> ports = kep::KepDescribePorts();
  if (json) {
    PrintJson(ports);
  } else {
    PrintTable(ports);
  }
  return kExitOk;
}

}  // namespace kepcom
