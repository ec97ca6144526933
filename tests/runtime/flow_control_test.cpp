// Flow-control settings: the DCB flags word they make, and when it reaches
// the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "uKepComport.h"

namespace kep {
namespace {

using test::CallsOf;
using test::OwnerCalls;

using FlowControlTest = test::SimPortTest;

// Checks how the setters of a TFlowCtrl build the flags word and which device calls follow. The
// table from FlagCases drives both the closed-port and the open-port test: each entry changes one
// setting of a new component and gives the whole word expected afterwards. Where a test counts the
// calls made by a change, it first clears the record that the simulated device keeps, because
// opening the port leaves calls there too.
struct FlagCase {
  const char* name;
  std::function<void(TFlowCtrl&)> change;
  int32_t flags;  // the word afterwards, starting from a new component's 0x1011
};

// Each setting changes its own bits of the word and no other.
const std::vector<FlagCase>& FlagCases() {
  // RTS and DTR control are fields two bits wide, so a case replaces a value there instead of
  // adding a bit: rtsHandshake turns 0x1000 into 0x2000, and dtrHandshake turns 0x10 into 0x20.
  // XonXoff sets two bits at once, 0x100 and 0x200, which gives 0x1311.
  static const std::vector<FlagCase> cases = {
      {"XonXoff", [](TFlowCtrl& f) { f.SetXonOff(true); }, 0x1311},
      {"rtsHandshake", [](TFlowCtrl& f) { f.SetRxRtsControl(rtsHandshake); }, 0x2011},
      {"rtsToggle", [](TFlowCtrl& f) { f.SetRxRtsControl(rtsToggle); }, 0x3011},
      {"rtsDisable", [](TFlowCtrl& f) { f.SetRxRtsControl(rtsDisable); }, 0x0011},
      {"dtrDisable", [](TFlowCtrl& f) { f.SetRxDtrControl(dtrDisable); }, 0x1001},
      {"dtrHandshake", [](TFlowCtrl& f) { f.SetRxDtrControl(dtrHandshake); }, 0x1021},
      {"TxCtsFlow", [](TFlowCtrl& f) { f.SetTxCtsFlow(true); }, 0x1015},
      {"TxDsrFlow", [](TFlowCtrl& f) { f.SetTxDsrFlow(true); }, 0x1019},
      {"RxDsrSensivity", [](TFlowCtrl& f) { f.SetRxDsrSensivity(true); }, 0x1051},
      {"TxContinueXoff", [](TFlowCtrl& f) { f.SetTxContinueXoff(true); }, 0x1091},
  };
  return cases;
}

TEST_F(FlowControlTest, NewObjectMatchesTheDefaultsOfItsWord) {
  const TFlowCtrl& flow = *port->FlowCtrl();
  // 0x1000 is rtsEnable, 0x10 is dtrEnable and 0x1 is binary mode; the getters below must agree
  // with these bits.
  EXPECT_EQ(flow.Flags(), 0x1011);
  EXPECT_EQ(flow.RxDtrControl(), dtrEnable);
  EXPECT_EQ(flow.RxRtsControl(), rtsEnable);
  EXPECT_FALSE(flow.RxDsrSensivity());
  EXPECT_FALSE(flow.TxContinueXoff());
  EXPECT_FALSE(flow.TxCtsFlow());
  EXPECT_FALSE(flow.TxDsrFlow());
  EXPECT_FALSE(flow.XonXoff());
}

TEST_F(FlowControlTest, OnAClosedPortAChangeOnlyUpdatesTheWord) {
  for (const FlagCase& c : FlagCases()) {
    SCOPED_TRACE(c.name);
    // A new component for every case keeps the changes from adding up, since each expected word
    // starts from 0x1011.
    TKepComPort fresh(nullptr);
    c.change(*fresh.FlowCtrl());
    EXPECT_EQ(fresh.FlowCtrl()->Flags(), c.flags);
  }
  EXPECT_EQ(device.CallCount(), 0u);
}

// Unlike the line settings, flow control reaches an open port while designing too.
TEST_F(FlowControlTest, OnAnOpenPortEachChangeRewritesTheFlagsWordOnce) {
  for (const bool designing : {false, true}) {
    for (const FlagCase& c : FlagCases()) {
      SCOPED_TRACE(std::string(c.name) + (designing ? ", designing" : ""));
      TKepComPort fresh(nullptr);
      fresh.SetPort(kPort);
      fresh.SetDesigning(designing);
      fresh.SetOpen(true);
      device.ClearCalls();
      c.change(*fresh.FlowCtrl());
      const auto calls = OwnerCalls(device);
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].op, "GetCommState");
      EXPECT_EQ(calls[1].op, "SetCommState");
      // With the structure just read as the base, only Flags may differ in the write; a change
      // that altered another DCB field would fail here.
      os::DCB expected = calls[0].dcb;
      expected.Flags = static_cast<os::DWORD>(c.flags);
      test::ExpectSameDcb(calls[1].dcb, expected);
    }
  }
}

TEST_F(FlowControlTest, AssigningCurrentValuesMakesNoDeviceCall) {
  OpenPort();
  TFlowCtrl& flow = *port->FlowCtrl();
  flow.SetRxDtrControl(dtrHandshake);
  flow.SetXonOff(true);
  device.ClearCalls();
  flow.SetRxDsrSensivity(false);
  flow.SetRxDtrControl(dtrHandshake);
  flow.SetRxRtsControl(rtsEnable);
  flow.SetTxContinueXoff(false);
  flow.SetTxCtsFlow(false);
  flow.SetTxDsrFlow(false);
  flow.SetXonOff(true);
  EXPECT_TRUE(OwnerCalls(device).empty());
  // This is 0x1011 with DTR moved from 0x10 to 0x20 and the XON/XOFF bits 0x300 added.
  EXPECT_EQ(flow.Flags(), 0x1321);
}

TEST_F(FlowControlTest, SwitchingSettingsBackRestoresTheWord) {
  TFlowCtrl& flow = *port->FlowCtrl();
  flow.SetRxRtsControl(rtsToggle);
  flow.SetRxRtsControl(rtsEnable);
  // Toggle is 0x3000 and enable is 0x1000, so the setter has to clear the field first; a plain OR
  // would leave 0x3000.
  EXPECT_EQ(flow.Flags() & static_cast<int32_t>(os::DCB_fRtsControlMask), 0x1000);
  flow.SetRxDtrControl(dtrHandshake);
  flow.SetRxDtrControl(dtrEnable);
  for (const bool on : {true, false}) {
    flow.SetXonOff(on);
    flow.SetTxCtsFlow(on);
    flow.SetTxDsrFlow(on);
    flow.SetRxDsrSensivity(on);
    flow.SetTxContinueXoff(on);
  }
  EXPECT_EQ(flow.Flags(), 0x1011);
}

TEST_F(FlowControlTest, OpenWritesTheWholeWord) {
  TFlowCtrl& flow = *port->FlowCtrl();
  flow.SetTxCtsFlow(true);
  flow.SetRxRtsControl(rtsHandshake);
  flow.SetRxDtrControl(dtrDisable);
  flow.SetTxContinueXoff(true);
  OpenPort();
  const auto writes = CallsOf(device, "SetCommState");
  ASSERT_EQ(writes.size(), 1u);
  // 0x2000 is RTS handshake, 0x80 continue after XOFF, 0x4 CTS flow and 0x1 binary mode;
  // dtrDisable leaves the DTR field at zero.
  EXPECT_EQ(writes[0].dcb.Flags, 0x2085u);
  EXPECT_EQ(device.State().Flags, 0x2085u);
}

TEST_F(FlowControlTest, SetFlowCtrlCopiesTheOtherObjectsSettings) {
  TKepComPort source(nullptr);
  TFlowCtrl& theirs = *source.FlowCtrl();
  theirs.SetXonOff(true);
  theirs.SetRxRtsControl(rtsToggle);
  theirs.SetRxDtrControl(dtrHandshake);
  theirs.SetTxDsrFlow(true);
  theirs.SetRxDsrSensivity(true);

  OpenPort();
  TFlowCtrl* const mine = port->FlowCtrl();
  port->SetFlowCtrl(&theirs);
  EXPECT_EQ(port->FlowCtrl(), mine);
  // Both words are 0x3369 here: 0x3000 toggle, 0x300 XON/XOFF, 0x40 DSR sensitivity, 0x20 DTR
  // handshake, 0x8 DSR flow and 0x1 binary mode.
  EXPECT_EQ(mine->Flags(), theirs.Flags());
  EXPECT_EQ(mine->XonXoff(), true);
  EXPECT_EQ(mine->RxRtsControl(), rtsToggle);
  EXPECT_EQ(mine->RxDtrControl(), dtrHandshake);
  EXPECT_EQ(mine->TxDsrFlow(), true);
  EXPECT_EQ(mine->RxDsrSensivity(), true);
  EXPECT_EQ(device.State().Flags, static_cast<os::DWORD>(theirs.Flags()));

  // A copy, not a share: later changes of the source stay there.
  theirs.SetXonOff(false);
  EXPECT_TRUE(mine->XonXoff());

  device.ClearCalls();
  // Null and the port's own object are both accepted and change nothing.
  port->SetFlowCtrl(nullptr);
  port->SetFlowCtrl(mine);
  EXPECT_EQ(port->FlowCtrl(), mine);
  EXPECT_TRUE(OwnerCalls(device).empty());
}

}  // namespace
}  // namespace kep
