// What every serial backend agrees on about a device control block (DCB):
// the state of a freshly opened device, which DCBs are refused, and how the
// DTR and RTS control modes are packed into its flag word.
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

// The DCB of a freshly opened device: 9600 baud, 8N1, DTR and RTS on, no
// flow control, XON 0x11 and XOFF 0x13. A tty starts from it and takes in
// what its termios holds; the members termios has no room for keep these.
DCB DefaultDcb();

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a DCB that Windows refuses as
// well: no baud rate, data bits outside 5..8, unknown parity, stop bits or
// DTR control, 5 data bits with 2 stop bits, 1.5 stop bits with more than 5,
// and software flow control whose XON and XOFF characters are the same.
DWORD CheckDcb(const DCB& dcb);

DWORD DtrControlOf(const DCB& dcb);
DWORD RtsControlOf(const DCB& dcb);

}  // namespace kep::os::detail
