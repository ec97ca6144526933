// The modem lines of an open port as kepcom term shows and drives them: DTR
// and RTS through the component's flow-control settings (so that a reopen
// keeps them), CTS and DSR as the component last reported them.
#pragma once

#include <string>

#include "uKepComport.h"

namespace kepcom {

struct InputLines {
  bool cts = false;  // the component reports only changes, and an open with either on
  bool dsr = false;
};

bool DtrOn(const kep::TKepComPort& Port);
bool RtsOn(const kep::TKepComPort& Port);
// Raise RuntimeError when flow control owns the line.
void SetDtr(kep::TKepComPort& Port, bool On);
void SetRts(kep::TKepComPort& Port, bool On);

// "DTR on, RTS off, CTS on, DSR off".
std::string DescribeModemLines(const kep::TKepComPort& Port, const InputLines& Lines);

}  // namespace kepcom
