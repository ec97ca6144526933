// Line settings on a real 8250 driver: what the component sets is what the
// driver keeps, and a setting the driver refuses is an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixture.h"
#include "driver_line.h"
#include "peer_link.h"
#include "uKepComport.h"

namespace kep::uart {
namespace {

// The baud is what the component is given, the speed is the termios constant that the driver must
// then report. Both have to name the same rate, as 9600 and B9600 do.
struct LineCase {
  int32_t baud;
  speed_t speed;
  uint8_t byteSize;
  TParity parity;
  TStopBits stopBits;
  bool rtsCts;
};

// The enum's value is the index, so the names must stand in the order of TParity's enumerators.
const char* ParityName(TParity p) {
  static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
  return kNames[p];
}

std::string Describe(const LineCase& c) {
  return std::to_string(c.baud) + " " + std::to_string(c.byteSize) + " " + ParityName(c.parity) +
         " stop " + std::to_string(c.stopBits) + (c.rtsCts ? " rtscts" : "");
}

void Apply(TKepComPort& Port, const LineCase& c) {
  Port.SetBaudRate(c.baud);
  Port.SetByteSize(c.byteSize);
  Port.SetParity(c.parity);
  Port.SetStopBits(c.stopBits);
  Port.FlowCtrl()->SetTxCtsFlow(c.rtsCts);
  Port.FlowCtrl()->SetRxRtsControl(c.rtsCts ? rtsHandshake : rtsEnable);
}

// Linux has no separate flags for mark and space: CMSPAR makes the parity bit constant, and PARODD
// then selects mark (1) over space (0). No parity takes the default branch.
tcflag_t ParityBits(TParity p) {
  switch (p) {
    case ptOdd: return PARENB | PARODD;
    case ptEven: return PARENB;
    case ptMark: return PARENB | CMSPAR | PARODD;
    case ptSpace: return PARENB | CMSPAR;
    default: return 0;
  }
}

void ExpectDriverHas(const LineCase& c) {
  const termios attrs = DriverTermios();
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  EXPECT_EQ(cfgetospeed(&attrs), c.speed) << Describe(c);
  EXPECT_EQ(cfgetispeed(&attrs), c.speed) << Describe(c);
  // Byte sizes must lie between 5 and 8: 5 picks index 0, CS5, and 8 picks index 3, CS8.
  EXPECT_EQ(attrs.c_cflag & CSIZE, kSizes[c.byteSize - 5]) << Describe(c);
  // The mask covers all three parity flags, so one left over from the previous case fails the
  // check too.
  EXPECT_EQ(attrs.c_cflag & (PARENB | PARODD | CMSPAR), ParityBits(c.parity)) << Describe(c);
  // CSTOPB is the one flag for more than one stop bit, so the case with sbOne_5 expects it just as
  // those with sbTwo do.
  EXPECT_EQ((attrs.c_cflag & CSTOPB) != 0, c.stopBits != sbOne) << Describe(c);
  EXPECT_EQ((attrs.c_cflag & CRTSCTS) != 0, c.rtsCts) << Describe(c);
}

const std::vector<LineCase> kLineCases = {
    {9600, B9600, 8, ptNone, sbOne, false},      {115200, B115200, 8, ptNone, sbOne, true},
    {57600, B57600, 7, ptEven, sbOne, false},    {38400, B38400, 7, ptOdd, sbTwo, true},
    {19200, B19200, 6, ptMark, sbOne, false},    {1200, B1200, 5, ptSpace, sbOne_5, false},
    {300, B300, 5, ptNone, sbOne, true},         {2400, B2400, 6, ptEven, sbTwo, false},
    {50, B50, 8, ptOdd, sbTwo, false},           {115200, B115200, 8, ptSpace, sbTwo, false},
};

TEST(LineSettings, EveryCombinationReachesTheDriverAtOpenAndLive) {
  TKepComPort port(nullptr);
  port.SetPort(kLinePort);
  Apply(port, kLineCases.front());
  port.SetOpen(true);
  ExpectDriverHas(kLineCases.front());
  // The port stays open through the loop, so each case must replace the settings of the one before
  // it on a live line.
  for (const LineCase& c : kLineCases) {
    Apply(port, c);
    ExpectDriverHas(c);
  }
  port.SetOpen(false);
  // Reopened with the last settings, which are not the defaults.
  port.SetOpen(true);
  ExpectDriverHas(kLineCases.back());
}

// The UART's base rate is its fastest speed: the driver keeps the old speed
// for a faster one, and the component says so instead of reporting it set.
TEST(LineSettings, ASpeedAboveTheBaseRateIsRefused) {
  for (const int32_t refused : {230400, 4000000}) {
    TKepComPort port(nullptr);
    port.SetPort(kLinePort);
    port.SetBaudRate(kBaseRate);
    port.SetOpen(true);
    // On an open port the setter itself must raise the error, and both the property and the driver
    // must still hold 115200 afterwards.
    EXPECT_NE(test::KepErrorOf([&] { port.SetBaudRate(refused); }), "<nothing raised>") << refused;
    EXPECT_EQ(port.Baudrate(), kBaseRate) << refused;
    const termios kept = DriverTermios();
    EXPECT_EQ(cfgetospeed(&kept), B115200) << refused;
    port.SetOpen(false);

    // On a closed port the setter takes the same speed without an error; the refusal comes from
    // the open, which must leave the port closed.
    port.SetBaudRate(refused);
    EXPECT_EQ(test::KepErrorOf([&] { port.SetOpen(true); }),
              "Cannot open port '\\\\.\\COM2' (/dev/ttyS1): the device refused a setting (such as a speed it cannot do)")
        << refused;
    EXPECT_FALSE(port.Open()) << refused;
  }
}

}  // namespace
}  // namespace kep::uart
