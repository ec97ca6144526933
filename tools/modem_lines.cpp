/*
 * Reads and sets DTR and RTS as modes of the port's flow-control settings. A line under handshake
 * counts as on, because only the disabled mode reads as off. The setters refuse such a line, since
 * overwriting its mode would end the flow control that uses it.
 */
#include "modem_lines.h"

#include "cli.h"

namespace kepcom {

namespace {

const char* OnOff(bool On) { return On ? "on" : "off"; }

}  // namespace

bool DtrOn(const kep::TKepComPort& Port) { return Port.FlowCtrl()->RxDtrControl() != kep::dtrDisable; }

bool RtsOn(const kep::TKepComPort& Port) { return Port.FlowCtrl()->RxRtsControl() != kep::rtsDisable; }

void SetDtr(kep::TKepComPort& Port, bool On) {
  kep::TFlowCtrl& flow = *Port.FlowCtrl();
  if (flow.RxDtrControl() == kep::dtrHandshake) throw RuntimeError("DTR is under DTR/DSR flow control");
  flow.SetRxDtrControl(On ? kep::dtrEnable : kep::dtrDisable);
}

void SetRts(kep::TKepComPort& Port, bool On) {
  kep::TFlowCtrl& flow = *Port.FlowCtrl();
  // Toggle is refused like handshake, as in both modes RTS is not a fixed level.
  if (flow.RxRtsControl() == kep::rtsHandshake || flow.RxRtsControl() == kep::rtsToggle)
    throw RuntimeError("RTS is under RTS/CTS flow control");
  flow.SetRxRtsControl(On ? kep::rtsEnable : kep::rtsDisable);
}

std::string DescribeModemLines(const kep::TKepComPort& Port, const InputLines& Lines) {
  return std::string("DTR ") + OnOff(DtrOn(Port)) + ", RTS " + OnOff(RtsOn(Port)) + ", CTS " + OnOff(Lines.cts) +
         ", DSR " + OnOff(Lines.dsr);
}

}  // namespace kepcom
