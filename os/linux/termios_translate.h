// Translation between the device control block (DCB) and a tty's termios.
//
// Pure functions: nothing here touches a descriptor. Each line setting has one
// pair of translators with the same name, Set<Setting>(to, from), one for each
// direction. Reading termios into a DCB only changes the members that disagree
// with the termios, so a DCB read back after it was written keeps every member
// that termios cannot hold.
//
// What a Linux tty cannot do, and what becomes of it:
// - ONE5STOPBITS (accepted with 5 data bits only, as on Windows) is CSTOPB:
//   UARTs of the 16550 family then send 1.5 stop bits, other drivers send 2.
// - fOutxCtsFlow and RTS_CONTROL_HANDSHAKE are both CRTSCTS, which Linux has
//   only for both directions together: either one turns on both.
// - DTR_CONTROL_HANDSHAKE: there is no input flow control on DTR; DTR is
//   raised here, as with DTR_CONTROL_ENABLE, and the tty device drops and
//   raises it as its input queue fills and empties.
// - RTS_CONTROL_TOGGLE: there is no "RTS while sending" in termios; RTS is
//   dropped, its state while the line is idle, and the tty device raises it
//   around its output (or leaves that to the driver's RS-485 mode).
// - fParity is INPCK: with it, a received byte with a parity error reads as 0.
// - fBinary is always in effect (the line is raw).
// - fOutxDsrFlow, fTXContinueOnXoff, XonLim and XoffLim have no termios
//   counterpart: the tty device holds output while DSR is off and sends XOFF
//   and XON at the limits of its own input queue (the kernel's software flow
//   control acts on its own buffer, at fixed thresholds, besides).
// - fDsrSensitivity, fErrorChar, fNull, fAbortOnError, the reserved flag
//   bits, ErrorChar, EofChar and EvtChar have no effect. All of these are kept
//   and read back as last set.
// - DTR_CONTROL_DISABLE clears HUPCL, any other DTR control sets it: DTR is
//   dropped at close only where it was raised by the DCB.
#pragma once

#include <termios.h>

#include "dcb_rules.h"
#include "kep/os.h"

namespace kep::os::detail {

// A tty's line settings. The speed is kept apart from the termios as bits per
// second, since rates without a B* constant travel through termios2.
struct TtySettings {
  termios attrs{};
  DWORD baud = 0;
};

// Whether two settings hold the same line configuration (flags, control
// characters and speed).
bool SameLineSettings(const TtySettings& a, const TtySettings& b);

// Whether a driver kept the line settings it was given: the speed and, when
// Framing, the data bits, parity and stop bits. A driver keeps its old value
// of what it cannot do (a UART a speed above its base rate) and takes the
// rest; a pseudo-terminal, which has no framing, always keeps 8 data bits and
// no parity.
bool DriverKept(const TtySettings& wanted, const TtySettings& kept, bool framing);

// The B* constant of a rate, B0 when the rate has none.
speed_t SpeedConstant(DWORD baud);

// Raw mode: no line editing, echo, signals or byte translation; 8 data bits,
// receiver on, modem control lines ignored for opening; reads return at once
// (VMIN and VTIME 0).
void MakeRaw(termios& attrs);

void SetBaudRate(TtySettings& tty, const DCB& dcb);
void SetBaudRate(DCB& dcb, const TtySettings& tty);
void SetByteSize(termios& attrs, const DCB& dcb);
void SetByteSize(DCB& dcb, const termios& attrs);
// Parity and its check on received bytes (fParity).
void SetParity(termios& attrs, const DCB& dcb);
void SetParity(DCB& dcb, const termios& attrs);
void SetStopBits(termios& attrs, const DCB& dcb);
void SetStopBits(DCB& dcb, const termios& attrs);
// Hardware and software flow control with the XON and XOFF characters.
void SetFlowControl(termios& attrs, const DCB& dcb);
void SetFlowControl(DCB& dcb, const termios& attrs);
// HUPCL from the DTR control; termios has nothing to give back.
void SetHangupOnClose(termios& attrs, const DCB& dcb);

// Every setting of the DCB applied to `current`; the rest of it stays.
TtySettings TermiosFromDcb(const DCB& dcb, const TtySettings& current);
// `stored` with every member that the termios holds taken from `tty`.
DCB DcbFromTermios(const TtySettings& tty, const DCB& stored);

// The modem control lines (TIOCM_* bits) that a DCB's DTR and RTS controls
// raise and drop.
struct ControlLines {
  int raise = 0;
  int drop = 0;
};
ControlLines ControlLinesOf(const DCB& dcb);

}  // namespace kep::os::detail
