// What every serial backend agrees on about a device control block (DCB):
// the state of a freshly opened device, which DCBs are refused, and how the
// DTR and RTS control modes are packed into its flag word.
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

// The state of a freshly opened device, as the Windows serial driver reports
// it: 9600 baud, 8N1, DTR and RTS on, no flow control.
DCB DefaultDcb();

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a DCB that Windows refuses as
// well: no baud rate, data bits outside 5..8, unknown parity, stop bits or
// DTR control, 5 data bits with 2 stop bits, 1.5 stop bits with more than 5,
// and software flow control whose XON and XOFF characters are the same.
DWORD CheckDcb(const DCB& dcb);

DWORD DtrControlOf(const DCB& dcb);
DWORD RtsControlOf(const DCB& dcb);

}  // namespace kep::os::detail
