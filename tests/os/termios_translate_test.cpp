// The DCB <-> termios translation as tables, on the translation itself: a
// pseudo-terminal keeps 8 data bits and no parity, so these cannot be seen on
// a line.
#include "termios_translate.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>
#include <functional>
#include <string>

namespace kep::os::detail {
namespace {

// A raw line as the kernel hands it out (HUPCL on).
TtySettings RawSettings() {
  TtySettings tty;
  MakeRaw(tty.attrs);
  // MakeRaw does not stand for everything the kernel sets, so HUPCL is added here. Tests that
  // compare against these settings start with it on.
  tty.attrs.c_cflag |= HUPCL;
  // The rate is held twice, as the termios constant here and as a plain number in baud below, and
  // the two have to agree.
  cfsetspeed(&tty.attrs, B9600);
  tty.baud = 9600;
  return tty;
}

// The flags are replaced as a whole, so bits that are not passed are off, the default DTR and RTS
// control included. All other members keep their defaults.
DCB WithFlags(DWORD flags) {
  DCB dcb = DefaultDcb();
  dcb.Flags = flags;
  return dcb;
}

// Moves a control value into its two-bit field so that it can be or-ed with flags.
// Rts(RTS_CONTROL_HANDSHAKE), for example, is 2 shifted by 12, or 0x2000.
constexpr DWORD Dtr(DWORD control) { return control << DCB_fDtrControlShift; }
constexpr DWORD Rts(DWORD control) { return control << DCB_fRtsControlShift; }

std::string Describe(const DCB& dcb) {
  return "baud " + std::to_string(dcb.BaudRate) + ", " + std::to_string(dcb.ByteSize) + " bits, parity " +
         std::to_string(dcb.Parity) + ", stop " + std::to_string(dcb.StopBits) + ", flags " +
         std::to_string(dcb.Flags);
}

TEST(TermiosTranslate, DataBitsAndParityBothWays) {
  const struct {
    BYTE byteSize;
    BYTE parity;
    bool check;      // fParity
    // With CMSPAR the parity bit is fixed: PARODD then means mark, and its absence means space.
    // Without CMSPAR the same bit chooses between odd and even.
    tcflag_t cflag;  // CSIZE | PARENB | PARODD | CMSPAR
    // INPCK follows fParity and not the kind of parity: 7 bits with even parity sets PARENB, but
    // received parity is checked only if the flag asks for it.
    bool inpck;
  } cases[] = {
      {8, NOPARITY, false, CS8, false},
      {7, EVENPARITY, false, CS7 | PARENB, false},
      {7, ODDPARITY, true, CS7 | PARENB | PARODD, true},
      {6, MARKPARITY, false, CS6 | PARENB | PARODD | CMSPAR, false},
      {5, SPACEPARITY, true, CS5 | PARENB | CMSPAR, true},
      {8, EVENPARITY, true, CS8 | PARENB, true},
      {5, NOPARITY, false, CS5, false},
  };
  constexpr tcflag_t kParityBits = CSIZE | PARENB | PARODD | CMSPAR;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.byteSize) + " bits, parity " + std::to_string(c.parity));
    DCB dcb = DefaultDcb();
    dcb.ByteSize = c.byteSize;
    dcb.Parity = c.parity;
    if (c.check) dcb.Flags |= DCB_fParity;
    termios attrs = RawSettings().attrs;
    SetByteSize(attrs, dcb);
    SetParity(attrs, dcb);
    EXPECT_EQ(attrs.c_cflag & kParityBits, c.cflag);
    EXPECT_EQ((attrs.c_iflag & INPCK) != 0, c.inpck);

    // Read back into a DCB that said otherwise: every member follows.
    DCB back = DefaultDcb();
    // Each starting value differs from the expected one, so a member that is not written shows up
    // as a mismatch.
    back.ByteSize = c.byteSize == 8 ? 5 : 8;
    back.Parity = c.parity == NOPARITY ? ODDPARITY : NOPARITY;
    // The flag is set beforehand only where it must end up cleared; where it must end up set, the
    // default already has it off.
    back.Flags |= c.check ? 0 : DCB_fParity;
    SetByteSize(back, attrs);
    SetParity(back, attrs);
    EXPECT_EQ(back.ByteSize, c.byteSize);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ((back.Flags & DCB_fParity) != 0, c.check);
  }
}

TEST(TermiosTranslate, StopBitsKeepOneAndAHalfThatTermiosCannotTell) {
  // CSTOPB is a single bit meaning more than one stop bit, so 1.5 and 2 look the same in a
  // termios. Reading it back gives 1.5 only if the DCB said 1.5 before, and 2 otherwise.
  const struct {
    BYTE written;
    bool cstopb;
    BYTE storedBefore;  // what the DCB said before it reads the termios
    BYTE readBack;
  } cases[] = {
      {ONESTOPBIT, false, TWOSTOPBITS, ONESTOPBIT},
      {TWOSTOPBITS, true, ONESTOPBIT, TWOSTOPBITS},
      {ONE5STOPBITS, true, ONE5STOPBITS, ONE5STOPBITS},
      {TWOSTOPBITS, true, TWOSTOPBITS, TWOSTOPBITS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stop bits " + std::to_string(c.written));
    DCB dcb = DefaultDcb();
    dcb.StopBits = c.written;
    termios attrs = RawSettings().attrs;
    SetStopBits(attrs, dcb);
    EXPECT_EQ((attrs.c_cflag & CSTOPB) != 0, c.cstopb);
    DCB back = DefaultDcb();
    // This earlier value decides between 1.5 and 2. With CSTOPB off it does not count: two stop
    // bits stored before still become one.
    back.StopBits = c.storedBefore;
    SetStopBits(back, attrs);
    EXPECT_EQ(back.StopBits, c.readBack);
  }
}

TEST(TermiosTranslate, FlowControlBothWays) {
  const struct {
    const char* what;
    DWORD flags;
    // CRTSCTS covers both directions at once, so either half of hardware flow control is enough to
    // set it. RTS toggle is neither half and leaves it off.
    bool crtscts;
    bool ixon;
    bool ixoff;
  } cases[] = {
      {"none", DCB_fBinary | Dtr(DTR_CONTROL_ENABLE) | Rts(RTS_CONTROL_ENABLE), false, false, false},
      {"CTS only", DCB_fBinary | DCB_fOutxCtsFlow | Rts(RTS_CONTROL_ENABLE), true, false, false},
      {"RTS handshake only", DCB_fBinary | Rts(RTS_CONTROL_HANDSHAKE), true, false, false},
      {"both halves", DCB_fBinary | DCB_fOutxCtsFlow | Rts(RTS_CONTROL_HANDSHAKE), true, false, false},
      {"RTS toggle", DCB_fBinary | Rts(RTS_CONTROL_TOGGLE), false, false, false},
      {"XON/XOFF out", DCB_fBinary | DCB_fOutX, false, true, false},
      {"XON/XOFF in", DCB_fBinary | DCB_fInX, false, false, true},
      {"everything", DCB_fBinary | DCB_fOutxCtsFlow | Rts(RTS_CONTROL_HANDSHAKE) | DCB_fOutX | DCB_fInX, true,
       true, true},
      // No termios counterpart: nothing changes.
      {"DSR flow, sensitivity, continue on XOFF",
       DCB_fBinary | DCB_fOutxDsrFlow | DCB_fDsrSensitivity | DCB_fTXContinueOnXoff |
           Dtr(DTR_CONTROL_HANDSHAKE),
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DCB dcb = WithFlags(c.flags);
    // Characters other than the usual 0x11 and 0x13 show that VSTART and VSTOP come from the DCB
    // and are not values already in the termios. They are carried over even where XON/XOFF is off.
    dcb.XonChar = 0x01;
    dcb.XoffChar = 0x02;
    termios attrs = RawSettings().attrs;
    SetFlowControl(attrs, dcb);
    EXPECT_EQ((attrs.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((attrs.c_iflag & IXON) != 0, c.ixon);
    EXPECT_EQ((attrs.c_iflag & IXOFF) != 0, c.ixoff);
    EXPECT_EQ(attrs.c_cc[VSTART], 0x01);
    EXPECT_EQ(attrs.c_cc[VSTOP], 0x02);
    // The same DCB reads back unchanged from what it produced.
    DCB back = dcb;
    SetFlowControl(back, attrs);
    EXPECT_EQ(back.Flags, dcb.Flags);
  }
}

TEST(TermiosTranslate, FlowControlChangedBehindTheDcbIsTakenIn) {
  // Here the termios contradicts the stored flags, and it wins. CRTSCTS turned on brings both
  // halves, as nothing tells which one was meant. Turned off, it takes CTS flow away and makes a
  // handshake plain enable, but toggle stays, since that bit never stood for it.
  const struct {
    const char* what;
    DWORD stored;
    tcflag_t cflag;
    tcflag_t iflag;
    DWORD expected;
  } cases[] = {
      {"CRTSCTS turned on", Rts(RTS_CONTROL_ENABLE), CRTSCTS, 0,
       DCB_fOutxCtsFlow | Rts(RTS_CONTROL_HANDSHAKE)},
      {"CRTSCTS turned off under RTS handshake", DCB_fOutxCtsFlow | Rts(RTS_CONTROL_HANDSHAKE), 0, 0,
       Rts(RTS_CONTROL_ENABLE)},
      {"CRTSCTS turned off under toggle", DCB_fOutxCtsFlow | Rts(RTS_CONTROL_TOGGLE), 0, 0,
       Rts(RTS_CONTROL_TOGGLE)},
      {"IXON and IXOFF turned on", Rts(RTS_CONTROL_ENABLE), 0, IXON | IXOFF,
       DCB_fOutX | DCB_fInX | Rts(RTS_CONTROL_ENABLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    termios attrs = RawSettings().attrs;
    // The raw settings have these bits off, so a case with 0 here is a line on which they were
    // turned off.
    attrs.c_cflag |= c.cflag;
    attrs.c_iflag |= c.iflag;
    DCB dcb = WithFlags(c.stored);
    SetFlowControl(dcb, attrs);
    EXPECT_EQ(dcb.Flags, c.expected);
  }
}

TEST(TermiosTranslate, BaudRatesWithAndWithoutConstants) {
  const struct {
    DWORD baud;
    speed_t constant;  // B0: none, the old one stays
  } cases[] = {
      {9600, B9600}, {115200, B115200}, {50, B50}, {4000000, B4000000}, {250000, B0}, {31250, B0}, {1, B0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(SpeedConstant(c.baud), c.constant);
    TtySettings tty = RawSettings();
    // Clearing the number first proves that SetBaudRate fills it in, for 9600 as well.
    tty.baud = 0;
    DCB dcb = DefaultDcb();
    dcb.BaudRate = c.baud;
    SetBaudRate(tty, dcb);
    EXPECT_EQ(tty.baud, c.baud);
    // For 250000 there is no constant, so the termios keeps B9600 from the raw settings and the
    // real rate is carried by baud alone. The number is therefore what counts when reading back.
    EXPECT_EQ(cfgetospeed(&tty.attrs), c.constant == B0 ? B9600 : c.constant);
    EXPECT_EQ(cfgetispeed(&tty.attrs), c.constant == B0 ? B9600 : c.constant);
    DCB back = DefaultDcb();
    SetBaudRate(back, tty);
    EXPECT_EQ(back.BaudRate, c.baud);
  }
  // B0 ("hang up") is no rate: the DCB keeps one it can write back.
  TtySettings hungUp = RawSettings();
  hungUp.baud = 0;
  DCB dcb = DefaultDcb();
  // 19200 is not the default, so finding it afterwards means the stored rate was kept and not
  // reset.
  dcb.BaudRate = 19200;
  SetBaudRate(dcb, hungUp);
  EXPECT_EQ(dcb.BaudRate, 19200u);
}

TEST(TermiosTranslate, HangupOnCloseFollowsDtrControl) {
  // Only a disabled DTR turns HUPCL off. Under handshake the line is in use just as under enable,
  // so closing drops it.
  const struct {
    DWORD dtr;
    bool hupcl;
  } cases[] = {{DTR_CONTROL_DISABLE, false}, {DTR_CONTROL_ENABLE, true}, {DTR_CONTROL_HANDSHAKE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtr);
    for (const bool before : {false, true}) {
      termios attrs = RawSettings().attrs;
      if (before) attrs.c_cflag |= HUPCL;
      SetHangupOnClose(attrs, WithFlags(Dtr(c.dtr) | Rts(RTS_CONTROL_ENABLE)));
      EXPECT_EQ((attrs.c_cflag & HUPCL) != 0, c.hupcl);
    }
  }
}

TEST(TermiosTranslate, ControlLinesFollowDtrAndRtsControl) {
  const struct {
    DWORD dtr;
    DWORD rts;
    // Each line is in exactly one of the two sets. A handshake starts with its line up, while RTS
    // toggle starts low because nothing is being sent yet.
    int raise;
    int drop;
  } cases[] = {
      {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, TIOCM_DTR | TIOCM_RTS, 0},
      {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0, TIOCM_DTR | TIOCM_RTS},
      {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, TIOCM_DTR | TIOCM_RTS, 0},
      {DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, TIOCM_DTR, TIOCM_RTS},
      {DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, TIOCM_RTS, TIOCM_DTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DTR " + std::to_string(c.dtr) + ", RTS " + std::to_string(c.rts));
    const ControlLines lines = ControlLinesOf(WithFlags(Dtr(c.dtr) | Rts(c.rts)));
    EXPECT_EQ(lines.raise, c.raise);
    EXPECT_EQ(lines.drop, c.drop);
  }
}

TEST(TermiosTranslate, CheckDcbRefusesWhatWindowsRefuses) {
  // Each change is made to a fresh default DCB, so one member, or one combination, is at fault at
  // a time. The limits are tried from both sides: 5 data bits pass, 4 and 9 do not.
  const struct {
    const char* what;
    void (*change)(DCB&);
    bool valid;
  } cases[] = {
      {"defaults", [](DCB&) {}, true},
      {"baud rate 0", [](DCB& d) { d.BaudRate = 0; }, false},
      {"non-standard rate", [](DCB& d) { d.BaudRate = 250000; }, true},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, false},
      {"5 data bits", [](DCB& d) { d.ByteSize = 5; }, true},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, false},
      {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, true},
      {"parity 5", [](DCB& d) { d.Parity = 5; }, false},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, false},
      {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, false},
      {"1.5 stop bits with 5 data bits",
       [](DCB& d) {
         // 1.5 stop bits go with 5 data bits only, and 2 stop bits with anything but 5, so both
         // members have to change together for a valid state.
         d.StopBits = ONE5STOPBITS;
         d.ByteSize = 5;
       },
       true},
      {"2 stop bits with 5 data bits",
       [](DCB& d) {
         d.StopBits = TWOSTOPBITS;
         d.ByteSize = 5;
       },
       false},
      {"DTR control 3", [](DCB& d) { d.Flags |= DCB_fDtrControlMask; }, false},
      {"XON/XOFF with one character for both",
       [](DCB& d) {
         // One direction of XON/XOFF is enough to make equal characters an error. With neither on
         // they are not used, and the same pair is accepted.
         d.Flags |= DCB_fInX;
         d.XoffChar = d.XonChar;
       },
       false},
      {"one character for both without XON/XOFF", [](DCB& d) { d.XoffChar = d.XonChar; }, true},
  };
  for (const auto& c : cases) {
    DCB dcb = DefaultDcb();
    c.change(dcb);
    EXPECT_EQ(CheckDcb(dcb), c.valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER) << c.what;
  }
}

// A DCB written into a termios and read back from it comes back whole, the
// members without a termios counterpart included.
TEST(TermiosTranslate, WholeDcbRoundTrips) {
  // The values here differ from the usual ones, so that a member lost on the way is noticed. The
  // rate has no termios constant, 1.5 stop bits look like 2, and the reserved members and the top
  // flag bit have no place in a termios.
  DCB odd{};
  odd.DCBlength = sizeof(DCB);
  odd.BaudRate = 250000;
  odd.Flags = DCB_fBinary | DCB_fParity | DCB_fOutxDsrFlow | Dtr(DTR_CONTROL_HANDSHAKE) |
              DCB_fDsrSensitivity | DCB_fTXContinueOnXoff | DCB_fOutX | DCB_fErrorChar | DCB_fNull |
              Rts(RTS_CONTROL_TOGGLE) | DCB_fAbortOnError | 0x80000000u;
  odd.wReserved = 0x1234;
  odd.XonLim = 100;
  odd.XoffLim = 200;
  odd.ByteSize = 5;
  odd.Parity = MARKPARITY;
  odd.StopBits = ONE5STOPBITS;
  odd.XonChar = 'q';
  odd.XoffChar = 's';
  odd.ErrorChar = '?';
  odd.EofChar = 0x1A;
  odd.EvtChar = '\n';
  odd.wReserved1 = 0x5678;

  DCB hardware = DefaultDcb();
  hardware.BaudRate = 115200;
  hardware.ByteSize = 7;
  hardware.Parity = EVENPARITY;
  hardware.StopBits = TWOSTOPBITS;
  hardware.Flags |= DCB_fOutxCtsFlow | Rts(RTS_CONTROL_HANDSHAKE) | DCB_fInX;

  for (const DCB& dcb : {DefaultDcb(), odd, hardware}) {
    SCOPED_TRACE(Describe(dcb));
    const TtySettings tty = TermiosFromDcb(dcb, RawSettings());
    // The DCB is passed again as the stored state, and what the termios cannot hold is taken from
    // it. That is how 1.5 stop bits, XonLim or the reserved members come back.
    const DCB back = DcbFromTermios(tty, dcb);
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0) << "read back as " << Describe(back);
  }
}

TEST(TermiosTranslate, TermiosFromDcbLeavesTheRawModeAlone) {
  const TtySettings raw = RawSettings();
  DCB dcb = DefaultDcb();
  // Output flow control is the one change to the defaults, so IXON is the only input flag that may
  // differ; it is masked out in the comparison below.
  dcb.Flags |= DCB_fOutX;
  const TtySettings tty = TermiosFromDcb(dcb, raw);
  EXPECT_EQ(tty.attrs.c_lflag, raw.attrs.c_lflag);
  EXPECT_EQ(tty.attrs.c_oflag, raw.attrs.c_oflag);
  EXPECT_EQ(tty.attrs.c_iflag & ~tcflag_t{IXON}, raw.attrs.c_iflag);
  // With VMIN and VTIME both 0 a read returns at once with what is there, even if that is nothing.
  EXPECT_EQ(tty.attrs.c_cc[VMIN], 0);
  EXPECT_EQ(tty.attrs.c_cc[VTIME], 0);
  // CREAD keeps the receiver on, and CLOCAL makes the tty ignore the carrier line; a translation
  // that dropped either would change how the port receives or opens.
  EXPECT_TRUE(tty.attrs.c_cflag & CREAD);
  EXPECT_TRUE(tty.attrs.c_cflag & CLOCAL);
  EXPECT_FALSE(SameLineSettings(tty, raw));
  // Raw settings taken through a DCB and back count as the same line settings, so the translation
  // adds no difference of its own.
  EXPECT_TRUE(SameLineSettings(TermiosFromDcb(DcbFromTermios(raw, DefaultDcb()), raw), raw));
}

// What a driver left of the settings it was given: a speed or framing it did
// not keep is a refusal, framing only where the line has any.
TEST(TermiosTranslate, DriverKeptTheSettings) {
  const TtySettings wanted = TermiosFromDcb(DefaultDcb(), RawSettings());
  // Copies the wanted settings and changes one thing, so that each case differs from them in a
  // single respect.
  const auto with = [&](const std::function<void(TtySettings&)>& change) {
    TtySettings kept = wanted;
    change(kept);
    return kept;
  };
  const struct {
    const char* what;
    TtySettings kept;
    // The two results belong to the last argument of DriverKept, true for a line with real
    // framing. A lost speed is a refusal on both, while data bits, parity and stop bits count only
    // on a real line.
    bool onALine;
    bool onAPseudoTerminal;
  } cases[] = {
      {"all of it", wanted, true, true},
      {"the old speed", with([](TtySettings& t) { t.baud = 115200; }), false, false},
      {"8 data bits for 7", with([](TtySettings& t) { t.attrs.c_cflag = (t.attrs.c_cflag & ~CSIZE) | CS7; }),
       false, true},
      {"no parity for even", with([](TtySettings& t) { t.attrs.c_cflag |= PARENB; }), false, true},
      {"a stick parity bit", with([](TtySettings& t) { t.attrs.c_cflag |= CMSPAR; }), false, true},
      {"two stop bits for one", with([](TtySettings& t) { t.attrs.c_cflag |= CSTOPB; }), false, true},
      {"other flags", with([](TtySettings& t) { t.attrs.c_cflag ^= HUPCL; }), true, true},
  };
  for (const auto& c : cases) {
    // The settings that were asked for come first and those found afterwards second. A difference
    // outside speed and framing, such as HUPCL, is no refusal in either mode.
    EXPECT_EQ(DriverKept(wanted, c.kept, true), c.onALine) << c.what;
    EXPECT_EQ(DriverKept(wanted, c.kept, false), c.onAPseudoTerminal) << c.what;
  }
}

}  // namespace
}  // namespace kep::os::detail
