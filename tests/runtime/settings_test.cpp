// The component's settings, opening and closing, and live reconfiguration,
// seen through the calls a simulated device receives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using test::CallsOf;
using test::KepErrorOf;
using test::OwnerCalls;

using SettingsTest = test::SimPortTest;

// Keeps only the name of each recorded call, in call order, so that a whole sequence can be
// compared in one assertion. The arguments are dropped here, and tests that care about them index
// the call list itself.
std::vector<std::string> OpsOf(const std::vector<os::sim::DeviceCall>& calls) {
  std::vector<std::string> ops;
  for (const auto& call : calls) ops.push_back(call.op);
  return ops;
}

TEST(SettingsDefaultsTest, NewComponentHasTheDocumentedSettings) {
  TKepComPort port(nullptr);
  EXPECT_EQ(port.Baudrate(), 9600);
  EXPECT_EQ(port.ByteSize(), 8);
  EXPECT_EQ(port.Parity(), ptNone);
  EXPECT_EQ(port.StopBits(), sbOne);
  EXPECT_EQ(port.Port(), 0);
  EXPECT_TRUE(port.PortOptions().Empty());
  EXPECT_EQ(port.RxBuffer(), 8192u);
  EXPECT_EQ(port.TxBuffer(), 8192u);
  EXPECT_EQ(port.LineEnd(), "\r\n");
  EXPECT_FALSE(port.LineMode());
  EXPECT_FALSE(port.RxThresholdUse());
  EXPECT_EQ(port.RxThresholdAmount(), 0);
  EXPECT_EQ(port.RxTimeout(), 0);
  EXPECT_EQ(port.Version(), u"1.17");
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.Terminated());
  EXPECT_EQ(port.RxCount(), 0u);
  ASSERT_NE(port.FlowCtrl(), nullptr);
  // The same flag word reaches the DCB at the open. The ordering test below starts from this
  // 0x1011 and arrives at 0x2311 through two flow control setters.
  EXPECT_EQ(port.FlowCtrl()->Flags(), 0x1011);
}

TEST_F(SettingsTest, ConstructionTouchesNoDevice) { EXPECT_EQ(device.CallCount(), 0u); }

TEST(OpenFailureTest, TextNamesTheDeviceTried) {
  struct Case {
    int32_t port;
    const char* text;
  };
  const Case cases[] = {
      // What a new component tries.
      {0, "Cannot open port '\\\\.\\COM0': no device is mapped to this port number"},
      {12, "Cannot open port '\\\\.\\COM12': no device is mapped to this port number"},
      {-3, "Cannot open port '\\\\.\\COM-3': no device is mapped to this port number"},
  };
  // Set before the first component tries to open. The environment belongs to the whole process and
  // this test does not put the old value back.
  setenv("KEP_COM_DEFAULTS", "0", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    TKepComPort port(nullptr);
    port.SetBaudRate(19200);
    // Port 0 is not assigned, so that the first row exercises the number the constructor leaves
    // behind rather than the setter.
    if (c.port != 0) port.SetPort(c.port);
    EXPECT_EQ(KepErrorOf([&] { port.SetOpen(true); }), c.text);
    EXPECT_FALSE(port.Open());
    // A failed open must not reset what was configured before it, so the rate is set to something
    // other than the default 9600.
    EXPECT_EQ(port.Baudrate(), 19200);
    EXPECT_EQ(port.RxCount(), 0u);
  }
}

// The fixture's device sits at kPort, which is 7, so kPort + 1 fails with COM8 in the text. The
// same component must then open once its number is corrected, which shows that a failed attempt
// leaves nothing behind that blocks the next one.
TEST_F(SettingsTest, OpenFailureLeavesAComponentThatOpensLater) {
  port->SetPort(kPort + 1);
  EXPECT_EQ(KepErrorOf([&] { port->SetOpen(true); }),
            "Cannot open port '\\\\.\\COM8': no device is mapped to this port number");
  EXPECT_FALSE(port->Open());
  port->SetPort(kPort);
  port->SetOpen(true);
  EXPECT_TRUE(port->Open());
  EXPECT_TRUE(device.IsOpen());
  port->SetOpen(false);
  EXPECT_FALSE(device.IsOpen());
}

// The device admits one handle at a time. The second component meets the refusal three ways:
// SetOpen raises, while Accessible and PortOpen only return false. None of these attempts may
// disturb the first component, and the second opens as soon as the first has closed.
TEST_F(SettingsTest, SecondComponentCannotOpenAPortInUse) {
  OpenPort();
  TKepComPort second(nullptr);
  second.SetPort(kPort);
  EXPECT_EQ(KepErrorOf([&] { second.SetOpen(true); }),
            "Cannot open port '\\\\.\\COM7' (sim:7): in use by another handle of this process");
  EXPECT_FALSE(second.Accessible());
  EXPECT_FALSE(second.PortOpen());
  EXPECT_TRUE(port->Open());
  port->SetOpen(false);
  EXPECT_TRUE(second.PortOpen());
  second.SetOpen(false);
}

// The comparison is with the complete list of calls, so an added, missing or reordered call fails
// the test. GetCommState has to precede SetCommState because the state it reports is the base that
// the settings are written into.
TEST_F(SettingsTest, OpenConfiguresTheDeviceInOrder) {
  port->SetBaudRate(115200);
  port->SetByteSize(7);
  port->SetParity(ptMark);
  port->SetStopBits(sbTwo);
  port->FlowCtrl()->SetXonOff(true);
  port->FlowCtrl()->SetRxRtsControl(rtsHandshake);
  port->SetTxBuffer(1000);
  OpenPort();

  const auto calls = OwnerCalls(device);
  EXPECT_EQ(OpsOf(calls), (std::vector<std::string>{"CreateFileW", "GetCommState", "SetupComm",
                                                      "SetCommState", "SetCommMask"}));
  // Stops the test here if the count is wrong, since the lines below index the calls without
  // checking.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].arg1, os::GENERIC_READ | os::GENERIC_WRITE);
  EXPECT_EQ(calls[0].arg2, os::FILE_FLAG_OVERLAPPED);
  // SetupComm takes the receive size first and the transmit size second: the untouched default of
  // 8192, then the 1000 set above.
  EXPECT_EQ(calls[2].arg1, 8192u);
  EXPECT_EQ(calls[2].arg2, 1000u);

  // Every member not named here stays as the device reported it.
  os::DCB expected = calls[1].dcb;
  expected.BaudRate = 115200;
  // Starting from the default 0x1011, XonOff adds 0x0300 and the handshake value moves the two RTS
  // bits from 0x1000 to 0x2000, which gives 0x2311.
  expected.Flags = 0x2311;
  expected.XonLim = 6144;  // the constructor's pair, not SetRxBuffer's
  expected.XoffLim = 4096;
  expected.ByteSize = 7;
  expected.Parity = os::MARKPARITY;
  expected.StopBits = os::TWOSTOPBITS;
  test::ExpectSameDcb(calls[3].dcb, expected);
  // The first comparison checks what was passed to the device, this one what the device holds
  // after the open has finished, so a later call that altered the state would show.
  test::ExpectSameDcb(device.State(), expected);
}

TEST_F(SettingsTest, ParityAndStopBitsReachTheDeviceAsTheirOrdinals) {
  struct Case {
    TParity parity;
    TStopBits stopBits;
    uint8_t byteSize;  // 1.5 stop bits go with 5 data bits only
    os::BYTE parityCode;
    os::BYTE stopBitsCode;
  };
  const Case cases[] = {
      {ptNone, sbOne, 8, os::NOPARITY, os::ONESTOPBIT},
      {ptOdd, sbOne_5, 5, os::ODDPARITY, os::ONE5STOPBITS},
      {ptEven, sbTwo, 7, os::EVENPARITY, os::TWOSTOPBITS},
      {ptMark, sbOne, 6, os::MARKPARITY, os::ONESTOPBIT},
      {ptSpace, sbTwo, 8, os::SPACEPARITY, os::TWOSTOPBITS},
  };
  // The three values are set while the port is closed, so the device sees them only as a complete
  // set at the open. Set one by one on an open port, they could pass through a refused pair, such
  // as 1.5 stop bits while the size is still 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parityCode);
    port->SetParity(c.parity);
    port->SetStopBits(c.stopBits);
    port->SetByteSize(c.byteSize);
    port->SetOpen(true);
    const os::DCB state = device.State();
    EXPECT_EQ(state.Parity, c.parityCode);
    EXPECT_EQ(state.StopBits, c.stopBitsCode);
    EXPECT_EQ(state.ByteSize, c.byteSize);
    port->SetOpen(false);
  }
}

TEST_F(SettingsTest, EventMaskFollowsThePortOptions) {
  struct Case {
    TPortOptions options;
    os::DWORD mask;
  };
  // The options add to a base mask of 5: EventCtsDsr adds 24 and EventError adds 192, so both
  // together give 5 + 24 + 192 = 221. DontUseInternalBuffer leaves the mask alone.
  const Case cases[] = {
      {{}, 5},
      {{EventCtsDsr}, 29},
      {{EventError}, 197},
      {{EventCtsDsr, EventError}, 221},
      {{DontUseInternalBuffer}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.Bits());
    port->SetPortOptions(c.options);
    // Forgets the calls of the previous row, so that the single SetCommMask expected below belongs
    // to this open.
    device.ClearCalls();
    port->SetOpen(true);
    const auto masks = CallsOf(device, "SetCommMask");
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].arg1, c.mask);
    port->SetOpen(false);
  }
}

// One line setting each: how to change it, and what the change does to the DCB.
struct LiveChange {
  const char* name;
  std::function<void(TKepComPort&)> change;
  // Applied to a copy of the state the device reported just before the change, so the members it
  // does not touch are compared too.
  std::function<void(os::DCB&)> effect;
};

// The order matters when the list is applied to an open port, because the changes pile up:
// ByteSize drops to 5 before StopBits becomes 1.5, a length that goes with 5 data bits only.
std::vector<LiveChange> LiveChanges() {
  return {
      {"Baudrate", [](TKepComPort& p) { p.SetBaudRate(57600); },
       [](os::DCB& d) { d.BaudRate = 57600; }},
      {"ByteSize", [](TKepComPort& p) { p.SetByteSize(5); }, [](os::DCB& d) { d.ByteSize = 5; }},
      {"Parity", [](TKepComPort& p) { p.SetParity(ptSpace); },
       [](os::DCB& d) { d.Parity = os::SPACEPARITY; }},
      {"StopBits", [](TKepComPort& p) { p.SetStopBits(sbOne_5); },
       [](os::DCB& d) { d.StopBits = os::ONE5STOPBITS; }},
      {"RxBuffer", [](TKepComPort& p) { p.SetRxBuffer(4096); },
       [](os::DCB& d) {
         // Three quarters of the new buffer size, 4096 / 4 * 3 = 3072, and below it one half,
         // 2048.
         d.XoffLim = 3072;
         d.XonLim = 2048;
       }},
  };
}

TEST_F(SettingsTest, EachLiveChangeRewritesOneMemberOfTheDeviceState) {
  OpenPort();
  for (const LiveChange& c : LiveChanges()) {
    SCOPED_TRACE(c.name);
    device.ClearCalls();
    c.change(*port);
    const auto calls = OwnerCalls(device);
    EXPECT_EQ(OpsOf(calls), (std::vector<std::string>{"GetCommState", "SetCommState"}));
    // The mismatch has been reported by the line above. Skipping the row avoids indexing past the
    // end and still lets the remaining settings be tested.
    if (calls.size() != 2) continue;
    // The base is the state read during this very change, not the one from the open, because
    // earlier rows have already altered the device.
    os::DCB expected = calls[0].dcb;
    c.effect(expected);
    test::ExpectSameDcb(calls[1].dcb, expected);
  }
}

// A value the device refuses (here 4 data bits, which no DCB may hold) is an
// error: live, the setter raises and keeps the old value; at the open, the
// port stays closed.
TEST_F(SettingsTest, SettingsTheDeviceRefusesAreErrors) {
  OpenPort();
  EXPECT_EQ(KepErrorOf([&] { port->SetByteSize(4); }), "Invalid value");
  EXPECT_EQ(port->ByteSize(), 8);
  EXPECT_EQ(KepErrorOf([&] { port->SetBaudRate(0); }), "Invalid value");
  EXPECT_EQ(port->Baudrate(), 9600);
  // Reads the device itself, since getters that kept the old values would not show whether a
  // refused one had got through.
  const os::DCB dcb = device.State();
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  port->SetOpen(false);

  // The open's text says why, as for a device that cannot be opened at all.
  port->SetByteSize(4);
  // While closed the setter stored 4 without complaint, so the refusal surfaces only now, worded
  // as an open failure instead of "Invalid value".
  EXPECT_EQ(KepErrorOf([&] { port->SetOpen(true); }),
            "Cannot open port '\\\\.\\COM7' (sim:7): the device refused a setting (such as a speed it cannot do)");
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
}

// A device that can report none of the events the port watches refuses the
// event mask: the open fails as any open failure does and holds nothing.
TEST_F(SettingsTest, AnEventMaskTheDeviceRefusesFailsTheOpen) {
  device.SetReportableEvents(0);
  EXPECT_EQ(KepErrorOf([&] { port->SetOpen(true); }),
            "Cannot open port '\\\\.\\COM7' (sim:7): the device cannot do a setting asked of it");
  // The reason must survive the cleanup of the failed open, so that a caller can still ask for it
  // after catching the error.
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
  // Waiting for events must not have begun, as the mask it depends on was refused.
  EXPECT_EQ(device.CallCount("WaitCommEvent"), 0u);

  // With every event reportable again the same component opens, so the failure left no handle and
  // no lasting state.
  device.SetReportableEvents(~os::DWORD{0});
  EXPECT_TRUE(port->PortOpen());
}

TEST_F(SettingsTest, ChangesWhileClosedOrDesigningAreOnlyStored) {
  for (const bool designing : {false, true}) {
    SCOPED_TRACE(designing ? "designing, open" : "closed");
    TKepComPort other(nullptr);
    other.SetPort(kPort);
    if (designing) {
      other.SetDesigning(true);
      other.SetOpen(true);
    }
    // Comes after the open in the designing case, so the check below covers only what the changes
    // themselves cause.
    device.ClearCalls();
    // On an open port each of these changes costs a GetCommState and a SetCommState. Here none may
    // reach the device, and the getters must still return the new values, which all differ from
    // the defaults.
    for (const LiveChange& c : LiveChanges()) c.change(other);
    EXPECT_TRUE(OwnerCalls(device).empty());
    EXPECT_EQ(other.Baudrate(), 57600);
    EXPECT_EQ(other.ByteSize(), 5);
    EXPECT_EQ(other.Parity(), ptSpace);
    EXPECT_EQ(other.StopBits(), sbOne_5);
    EXPECT_EQ(other.RxBuffer(), 4096u);
  }
}

// The size 4098 is not a multiple of four and so shows the rounding: 4098 / 4 = 1024, times 3
// gives 3072, whereas multiplying first would give 3073. Half of it is exactly 2049. SetupComm
// still receives the full 4098.
TEST_F(SettingsTest, ChangesMadeWhileClosedReachTheDeviceAtTheNextOpen) {
  port->SetBaudRate(300);
  port->SetRxBuffer(4098);
  OpenPort();
  const auto setup = CallsOf(device, "SetupComm");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].arg1, 4098u);
  const os::DCB state = device.State();
  EXPECT_EQ(state.BaudRate, 300u);
  EXPECT_EQ(state.XoffLim, 3072);
  EXPECT_EQ(state.XonLim, 2049);
}

// Setters compare with the current value before they touch the device. The same holds for asking
// an open port to open, and for PortOpen and Accessible, which then answer true without trying the
// device again.
TEST_F(SettingsTest, AssigningCurrentValuesMakesNoDeviceCall) {
  OpenPort();
  device.ClearCalls();
  port->SetBaudRate(port->Baudrate());
  port->SetByteSize(port->ByteSize());
  port->SetParity(port->Parity());
  port->SetStopBits(port->StopBits());
  port->SetRxBuffer(port->RxBuffer());
  port->SetVersion(u"1.17");
  port->SetOpen(true);
  EXPECT_TRUE(port->PortOpen());
  EXPECT_TRUE(port->Accessible());
  EXPECT_TRUE(OwnerCalls(device).empty());
  EXPECT_TRUE(port->Open());
}

TEST_F(SettingsTest, RxBufferDerivesTheFlowControlLimits) {
  struct Step {
    uint32_t rxBuffer;
    os::WORD xoffLim;
    os::WORD xonLim;
    // The number of SetCommState calls this assignment makes, which is zero only for a value equal
    // to the current one.
    size_t stateWrites;
  };
  // One component through the whole sequence: the limits depend on its history.
  const Step steps[] = {
      {8192, 4096, 6144, 0},  // unchanged: the constructor's pair stays
      {4096, 3072, 2048, 1},
      {8192, 6144, 4096, 1},
      {4098, 3072, 2049, 1},
      {131072, 32768, 0, 1},  // the DCB takes the low 16 bits of 98304 and 65536
  };
  OpenPort();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.rxBuffer);
    device.ClearCalls();
    port->SetRxBuffer(s.rxBuffer);
    EXPECT_EQ(port->RxBuffer(), s.rxBuffer);
    EXPECT_EQ(device.CallCount("SetCommState"), s.stateWrites);
    // Resizing a live port moves only the limits. SetupComm, which requests the driver's queue
    // sizes, belongs to the open.
    EXPECT_EQ(device.CallCount("SetupComm"), 0u);
    EXPECT_EQ(device.State().XoffLim, s.xoffLim);
    EXPECT_EQ(device.State().XonLim, s.xonLim);
  }
}

// The setter accepts any text without raising and drops it, so the getter keeps its fixed answer
// even after an empty string.
TEST_F(SettingsTest, VersionIgnoresWrites) {
  for (const std::u16string text : {u"2.0", u"", u"1.17"}) {
    port->SetVersion(text);
    EXPECT_EQ(port->Version(), u"1.17");
  }
}

TEST_F(SettingsTest, OpenAndCloseOfTheCurrentStateDoNothing) {
  port->SetOpen(false);
  // The result tells whether there was an open port to close: false here, true for the open port
  // further down.
  EXPECT_FALSE(port->PortClose());
  EXPECT_EQ(device.CallCount(), 0u);
  OpenPort();
  device.ClearCalls();
  port->SetOpen(true);
  EXPECT_TRUE(OwnerCalls(device).empty());
  EXPECT_TRUE(port->PortClose());
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
}

TEST_F(SettingsTest, AccessibleTriesAClosedPortAndLeavesItClosed) {
  EXPECT_TRUE(port->Accessible());
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(device.IsOpen());
  // Accessible finds its answer by really opening the device once and closing it again, so on a
  // closed port the question is not free of device calls.
  EXPECT_EQ(device.CallCount("CreateFileW"), 1u);

  port->SetPort(kPort + 1);
  EXPECT_FALSE(port->Accessible());
  EXPECT_FALSE(port->Open());
}

// Where SetOpen(true) raises, PortOpen turns the failure into a false return value, and the
// component can be pointed at another port and tried again.
TEST_F(SettingsTest, PortOpenReportsWhetherThePortIsOpenAfterwards) {
  port->SetPort(kPort + 1);
  EXPECT_FALSE(port->PortOpen());
  EXPECT_FALSE(port->Open());
  port->SetPort(kPort);
  EXPECT_TRUE(port->PortOpen());
  EXPECT_TRUE(port->Open());
  EXPECT_TRUE(device.IsOpen());
  EXPECT_TRUE(port->PortClose());
  EXPECT_FALSE(device.IsOpen());
}

// The valid range is 1 to 2147483647, the largest signed 32-bit value. The rows probe both ends
// and their outer neighbours.
TEST_F(SettingsTest, TxBufferAcceptsOnlyUsableChunkSizes) {
  struct Case {
    uint32_t value;
    bool valid;
  };
  const Case cases[] = {
      {0, false}, {1, true}, {2147483647u, true}, {2147483648u, false}, {0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Restores a known valid size before each row, so that a refused value can be told apart from
    // the one that must be kept.
    port->SetTxBuffer(100);
    EXPECT_EQ(KepErrorOf([&] { port->SetTxBuffer(c.value); }),
              c.valid ? "<nothing raised>" : "Invalid value");
    EXPECT_EQ(port->TxBuffer(), c.valid ? c.value : 100u);
  }
  EXPECT_EQ(device.CallCount(), 0u);
}

TEST_F(SettingsTest, CommFunctionPassesTheEscapeCodeOnAnOpenPortOnly) {
  // On a closed port the request is dropped silently: no error and no device call.
  port->CommFunction(os::SETDTR);
  EXPECT_EQ(device.CallCount(), 0u);

  OpenPort();
  device.ClearCalls();
  std::vector<os::DWORD> codes;
  // The escape codes are consecutive from SETXOFF to CLRBREAK, so the loop covers them all.
  // Comparing the two lists afterwards proves that each is passed on once, unchanged and in order.
  for (os::DWORD code = os::SETXOFF; code <= os::CLRBREAK; ++code) {
    port->CommFunction(code);
    codes.push_back(code);
  }
  std::vector<os::DWORD> seen;
  for (const auto& call : OwnerCalls(device)) {
    EXPECT_EQ(call.op, "EscapeCommFunction");
    seen.push_back(call.arg1);
  }
  EXPECT_EQ(seen, codes);
}

// The list names ports by their bare number, hence "7" and not "COM7". It is asked for once closed
// and once open, because a port in use must still be listed. Only presence is checked, as the list
// may hold other ports.
TEST_F(SettingsTest, GetAvailablePortsListsTheSimulatedPort) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open);
    if (open) OpenPort();
    TStringList ports;
    port->GetAvailablePorts(&ports);
    EXPECT_GE(ports.IndexOf(u"7"), 0) << ToUtf8(ports.Text());
  }
}

class LastDeliveryFault : public EKepComPort {
 public:
  using EKepComPort::EKepComPort;
};

TEST_F(SettingsTest, ClosingGivesABufferedModeOneLastOnDataAvailable) {
  // What the handler does after taking the text in the last call: nothing more, try to close
  // recursively, or throw.
  enum class Inside { Take, CloseAgain, Raise };
  struct Case {
    const char* name;
    bool lineMode;
    bool destroy;
    Inside inside;
    int lastCalls;
    const char* error;  // what closing raises
  };
  const Case cases[] = {
      {"line mode", true, false, Inside::Take, 1, "<nothing raised>"},
      {"closing again inside", true, false, Inside::CloseAgain, 1, "<nothing raised>"},
      {"raising inside", true, false, Inside::Raise, 1, "last delivery failed"},
      {"raw mode", false, false, Inside::Take, 0, "<nothing raised>"},
      {"destroying", true, true, Inside::Take, 0, "<nothing raised>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto component = std::make_unique<TKepComPort>(nullptr);
    TKepComPort& p = *component;
    p.SetPort(kPort);
    p.SetLineMode(c.lineMode);
    bool closing = false;
    // Separates the announcement made while the port is open from the one that closing causes. It
    // is set just before the close or the destruction.
    int announced = 0;
    int lastCalls = 0;
    std::u16string taken;
    // While open the line is announced and left unread, so that RxCount stays.
    p.SetOnDataAvailable([&](TObject*) {
      if (!closing) {
        ++announced;
        return;
      }
      ++lastCalls;
      taken = p.ReceiveStr();
      // The close is already under way, so this nested one must return without a second delivery,
      // which the expected count of one confirms.
      if (c.inside == Inside::CloseAgain) p.SetOpen(false);
      if (c.inside == Inside::Raise) throw LastDeliveryFault("last delivery failed");
    });
    p.SetOpen(true);
    device.Deliver("ab\r\n");
    // Waits for the handler and for the count: 4 is the two letters plus the line end, all unread
    // when the close begins.
    ASSERT_TRUE(test::PumpUntil([&] { return announced == 1 && p.RxCount() == 4; }));
    closing = true;
    if (c.destroy) {
      // Destruction closes the device but calls no handler, so the expected count is 0 in spite of
      // line mode and unread text. The reference p dangles from here on, and the checks after the
      // branch use only locals and the device.
      component.reset();
    } else {
      // An exception thrown in the last delivery leaves through SetOpen, yet the port must be
      // closed all the same.
      EXPECT_EQ(KepErrorOf([&] { p.SetOpen(false); }), c.error);
      EXPECT_FALSE(p.Open());
    }
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(lastCalls, c.lastCalls);
    EXPECT_EQ(taken, c.lastCalls ? u"ab\r\n" : u"");
  }
}

TEST_F(SettingsTest, DestroyingAnOpenComponentClosesItsDevice) {
  OpenPort();
  // Nothing closes the port first, so releasing the device is left to the destructor.
  port.reset();
  EXPECT_FALSE(device.IsOpen());
}

}  // namespace
}  // namespace kep
