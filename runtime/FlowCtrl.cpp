// Flow-control settings, kept as the DCB flags word and applied to an open
// port at once.
#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {
constexpr int32_t kInitialFlags = 0x1011;  // fBinary, DTR and RTS enabled
}

// The two control fields must agree with the codes already in kInitialFlags: the setters return
// early on an equal value, so a mismatch would leave the flags word wrong.
TFlowCtrl::TFlowCtrl(TKepComPort* ComPort)
    : FFlags(kInitialFlags), FComPort(ComPort), FRxDtrControl(dtrEnable), FRxRtsControl(rtsEnable) {}

void TFlowCtrl::SetFlag(uint32_t Mask, bool On) {
  const uint32_t flags = static_cast<uint32_t>(FFlags);
  ChangeFlags(static_cast<int32_t>(On ? flags | Mask : flags & ~Mask));
}

void TFlowCtrl::SetField(uint32_t Mask, uint32_t Code) {
  ChangeFlags(static_cast<int32_t>((static_cast<uint32_t>(FFlags) & ~Mask) | Code));
}

// A change the open device refuses (a pseudo-terminal has no lines for DSR
// flow, say) is an error and changes nothing, like a refused line setting.
void TFlowCtrl::ChangeFlags(int32_t Flags) {
  const int32_t before = FFlags;
  FFlags = Flags;
  if (ChangeCommState()) return;
  FFlags = before;
  throw EKepComPort(u"Invalid value");
}

void TFlowCtrl::SetRxDsrSensivity(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxDsrSensivity");
  if (Value == FRxDsrSensivity) return;
  SetFlag(os::DCB_fDsrSensitivity, Value);
  FRxDsrSensivity = Value;
}

void TFlowCtrl::SetRxDtrControl(TDtrControl Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxDtrControl");
  if (Value == FRxDtrControl) return;
  SetField(os::DCB_fDtrControlMask, static_cast<uint32_t>(Value) << os::DCB_fDtrControlShift);
  FRxDtrControl = Value;
}

void TFlowCtrl::SetRxRtsControl(TRtsControl Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxRtsControl");
  if (Value == FRxRtsControl) return;
  SetField(os::DCB_fRtsControlMask, static_cast<uint32_t>(Value) << os::DCB_fRtsControlShift);
  FRxRtsControl = Value;
}

void TFlowCtrl::SetTxContinueXoff(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxContinueXoff");
  if (Value == FTxContinueXoff) return;
  SetFlag(os::DCB_fTXContinueOnXoff, Value);
  FTxContinueXoff = Value;
}

void TFlowCtrl::SetTxCtsFlow(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxCtsFlow");
  if (Value == FTxCtsFlow) return;
  SetFlag(os::DCB_fOutxCtsFlow, Value);
  FTxCtsFlow = Value;
}

void TFlowCtrl::SetTxDsrFlow(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxDsrFlow");
  if (Value == FTxDsrFlow) return;
  SetFlag(os::DCB_fOutxDsrFlow, Value);
  FTxDsrFlow = Value;
}

void TFlowCtrl::SetXonOff(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetXonOff");
  if (Value == FXonOff) return;
  SetFlag(os::DCB_fOutX | os::DCB_fInX, Value);
  FXonOff = Value;
}

// Unlike the line settings, flow control reaches an open port also while the
// component is being designed.
bool TFlowCtrl::ChangeCommState() {
  if (!FComPort->Open()) return true;
  const os::HANDLE handle = FComPort->ComHandle();
  os::DCB dcb{};
  if (!os::GetCommState(handle, &dcb)) return false;
  dcb.Flags = static_cast<os::DWORD>(FFlags);
  return os::SetCommState(handle, &dcb) != os::FALSE;
}

}  // namespace kep
