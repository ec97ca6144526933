/*
 * Converts line settings between a DCB and a termios with its separate numeric speed.
 * TermiosFromDcb and DcbFromTermios each copy an existing value and pass the copy through one
 * setter per line setting, so whatever the setters do not touch survives from that copy. Towards
 * termios a setter replaces its own bits outright; towards the DCB, where several DCB values share
 * one termios state, it keeps the stored value if that still agrees. ControlLinesOf works apart
 * from termios and turns the DTR and RTS controls into modem line masks.
 */
#include "termios_translate.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kep::os::detail {

namespace {

struct RateConstant {
  DWORD baud;
  speed_t constant;
};

constexpr RateConstant kRateConstants[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Indexed by data bits minus 5, in both directions, so the order matters.
constexpr tcflag_t kByteSizes[] = {CS5, CS6, CS7, CS8};

void SetBits(tcflag_t& word, tcflag_t bits, bool on) {
  if (on) {
    word |= bits;
  } else {
    word &= ~bits;
  }
}

void SetDcbFlag(DCB& dcb, DWORD flag, bool on) {
  if (on) {
    dcb.Flags |= flag;
  } else {
    dcb.Flags &= ~flag;
  }
}

void SetRtsControl(DCB& dcb, DWORD control) {
  dcb.Flags = (dcb.Flags & ~DCB_fRtsControlMask) | (control << DCB_fRtsControlShift);
}

bool WantsCtsRtsFlow(const DCB& dcb) {
  return (dcb.Flags & DCB_fOutxCtsFlow) || RtsControlOf(dcb) == RTS_CONTROL_HANDSHAKE;
}

}  // namespace

// Compares field by field, so padding and the termios's own speed fields play no part; the speed
// is judged by baud alone.
bool SameLineSettings(const TtySettings& a, const TtySettings& b) {
  return a.baud == b.baud && a.attrs.c_iflag == b.attrs.c_iflag &&
         a.attrs.c_oflag == b.attrs.c_oflag && a.attrs.c_cflag == b.attrs.c_cflag &&
         a.attrs.c_lflag == b.attrs.c_lflag &&
         std::memcmp(a.attrs.c_cc, b.attrs.c_cc, sizeof a.attrs.c_cc) == 0;
}

bool DriverKept(const TtySettings& wanted, const TtySettings& kept, bool framing) {
  // Other c_cflag bits, such as CRTSCTS, are left out: a driver that changes them still counts as
  // having kept the settings.
  constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  return wanted.baud == kept.baud &&
         (!framing || (wanted.attrs.c_cflag & kFraming) == (kept.attrs.c_cflag & kFraming));
}

speed_t SpeedConstant(DWORD baud) {
  const auto it = std::find_if(std::begin(kRateConstants), std::end(kRateConstants),
                               [&](const RateConstant& r) { return r.baud == baud; });
  return it == std::end(kRateConstants) ? B0 : it->constant;
}

void MakeRaw(termios& attrs) {
  cfmakeraw(&attrs);
  attrs.c_cflag |= CLOCAL | CREAD;
  // Must follow cfmakeraw, which sets VMIN to 1 in glibc and would make a blocking read wait for a
  // byte.
  attrs.c_cc[VMIN] = 0;
  attrs.c_cc[VTIME] = 0;
}

void SetBaudRate(TtySettings& tty, const DCB& dcb) {
  tty.baud = dcb.BaudRate;
  // A rate without a constant keeps the old constant here; the store writes
  // the exact rate through termios2.
  const speed_t constant = SpeedConstant(dcb.BaudRate);
  // B0 is skipped because storing it would ask for a hang-up instead of a speed.
  if (constant != B0) cfsetspeed(&tty.attrs, constant);
}

void SetBaudRate(DCB& dcb, const TtySettings& tty) {
  // B0 is "hang up", no rate: the DCB keeps one that can be written back.
  if (tty.baud != 0) dcb.BaudRate = tty.baud;
}

void SetByteSize(termios& attrs, const DCB& dcb) {
  // CSIZE is a multi-bit field, so it is cleared before the new size is put in. ByteSize 7 picks
  // index 2, CS7; the clamp keeps the index within the table, so 4 gives CS5 and 9 gives CS8.
  attrs.c_cflag = (attrs.c_cflag & ~tcflag_t{CSIZE}) | kByteSizes[std::clamp<BYTE>(dcb.ByteSize, 5, 8) - 5];
}

void SetByteSize(DCB& dcb, const termios& attrs) {
  // The four table entries are all the values CSIZE can mask out, so the search always finds one:
  // CS7 is at index 2 and gives 5 + 2 = 7.
  const auto it = std::find(std::begin(kByteSizes), std::end(kByteSizes), attrs.c_cflag & CSIZE);
  dcb.ByteSize = static_cast<BYTE>(5 + (it - std::begin(kByteSizes)));
}

void SetParity(termios& attrs, const DCB& dcb) {
  // All three bits go first, or a change from mark to even parity would leave CMSPAR and PARODD
  // set.
  attrs.c_cflag &= ~tcflag_t{PARENB | PARODD | CMSPAR};
  switch (dcb.Parity) {
    case ODDPARITY: attrs.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: attrs.c_cflag |= PARENB; break;
    // Stick parity: with CMSPAR, PARODD selects a parity bit that is always 1.
    case MARKPARITY: attrs.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: attrs.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  SetBits(attrs.c_iflag, INPCK, (dcb.Flags & DCB_fParity) != 0);
}

void SetParity(DCB& dcb, const termios& attrs) {
  const tcflag_t c = attrs.c_cflag;
  // PARENB decides first: without it, leftover PARODD or CMSPAR bits mean nothing.
  if (!(c & PARENB)) {
    dcb.Parity = NOPARITY;
  } else if (c & CMSPAR) {
    dcb.Parity = (c & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb.Parity = (c & PARODD) ? ODDPARITY : EVENPARITY;
  }
  SetDcbFlag(dcb, DCB_fParity, (attrs.c_iflag & INPCK) != 0);
}

void SetStopBits(termios& attrs, const DCB& dcb) {
  SetBits(attrs.c_cflag, CSTOPB, dcb.StopBits != ONESTOPBIT);
}

void SetStopBits(DCB& dcb, const termios& attrs) {
  // With CSTOPB set, a stored ONE5STOPBITS or TWOSTOPBITS stays as it is; only ONESTOPBIT
  // contradicts the termios.
  if (!(attrs.c_cflag & CSTOPB)) {
    dcb.StopBits = ONESTOPBIT;
  } else if (dcb.StopBits == ONESTOPBIT) {
    // CSTOPB is 1.5 stop bits as well as 2: 2 unless the DCB said 1.5.
    dcb.StopBits = TWOSTOPBITS;
  }
}

void SetFlowControl(termios& attrs, const DCB& dcb) {
  SetBits(attrs.c_cflag, CRTSCTS, WantsCtsRtsFlow(dcb));
  SetBits(attrs.c_iflag, IXON, (dcb.Flags & DCB_fOutX) != 0);
  SetBits(attrs.c_iflag, IXOFF, (dcb.Flags & DCB_fInX) != 0);
  attrs.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  attrs.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
}

void SetFlowControl(DCB& dcb, const termios& attrs) {
  const bool ctsRts = (attrs.c_cflag & CRTSCTS) != 0;
  // CRTSCTS cannot tell which of the two DCB settings asked for it, so they change only on
  // disagreement. A DCB with fOutxCtsFlow and RTS_CONTROL_ENABLE reads back unchanged while
  // CRTSCTS is set. Once CRTSCTS is clear, the flag goes and a handshake becomes
  // RTS_CONTROL_ENABLE, but a disabled or toggling RTS control stays.
  if (ctsRts != WantsCtsRtsFlow(dcb)) {
    SetDcbFlag(dcb, DCB_fOutxCtsFlow, ctsRts);
    if (ctsRts) {
      SetRtsControl(dcb, RTS_CONTROL_HANDSHAKE);
    } else if (RtsControlOf(dcb) == RTS_CONTROL_HANDSHAKE) {
      SetRtsControl(dcb, RTS_CONTROL_ENABLE);
    }
  }
  SetDcbFlag(dcb, DCB_fOutX, (attrs.c_iflag & IXON) != 0);
  SetDcbFlag(dcb, DCB_fInX, (attrs.c_iflag & IXOFF) != 0);
  dcb.XonChar = static_cast<char>(attrs.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(attrs.c_cc[VSTOP]);
}

void SetHangupOnClose(termios& attrs, const DCB& dcb) {
  SetBits(attrs.c_cflag, HUPCL, DtrControlOf(dcb) != DTR_CONTROL_DISABLE);
}

TtySettings TermiosFromDcb(const DCB& dcb, const TtySettings& current) {
  // Each setter writes only its own bits, so flags outside the DCB's reach, such as CLOCAL and
  // CREAD from MakeRaw, carry over from current.
  TtySettings tty = current;
  SetBaudRate(tty, dcb);
  SetByteSize(tty.attrs, dcb);
  SetParity(tty.attrs, dcb);
  SetStopBits(tty.attrs, dcb);
  SetFlowControl(tty.attrs, dcb);
  SetHangupOnClose(tty.attrs, dcb);
  return tty;
}

DCB DcbFromTermios(const TtySettings& tty, const DCB& stored) {
  // No setter here reads HUPCL, so the DTR control always comes from stored.
  DCB dcb = stored;
  SetBaudRate(dcb, tty);
  SetByteSize(dcb, tty.attrs);
  SetParity(dcb, tty.attrs);
  SetStopBits(dcb, tty.attrs);
  SetFlowControl(dcb, tty.attrs);
  return dcb;
}

ControlLines ControlLinesOf(const DCB& dcb) {
  ControlLines lines;
  (DtrControlOf(dcb) == DTR_CONTROL_DISABLE ? lines.drop : lines.raise) |= TIOCM_DTR;
  const DWORD rts = RtsControlOf(dcb);
  // RTS_CONTROL_DISABLE and RTS_CONTROL_TOGGLE both fall through to drop, so each line ends up in
  // exactly one of the two masks.
  const bool rtsUp = rts == RTS_CONTROL_ENABLE || rts == RTS_CONTROL_HANDSHAKE;
  (rtsUp ? lines.raise : lines.drop) |= TIOCM_RTS;
  return lines;
}

}  // namespace kep::os::detail
