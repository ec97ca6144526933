// Flow-control settings, kept as the DCB flags word and applied to an open
// port at once.
#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {
constexpr int32_t kInitialFlags = 0x1011;  // fBinary, DTR and RTS enabled
}

TFlowCtrl::TFlowCtrl(TKepComPort* ComPort)
    : FFlags(kInitialFlags), FComPort(ComPort), FRxDtrControl(dtrEnable), FRxRtsControl(rtsEnable) {}

void TFlowCtrl::SetFlag(uint32_t Mask, bool On) {
  const uint32_t flags = static_cast<uint32_t>(FFlags);
  FFlags = static_cast<int32_t>(On ? flags | Mask : flags & ~Mask);
  ChangeCommState();
}

void TFlowCtrl::SetField(uint32_t Mask, uint32_t Code) {
  FFlags = static_cast<int32_t>((static_cast<uint32_t>(FFlags) & ~Mask) | Code);
  ChangeCommState();
}

void TFlowCtrl::SetRxDsrSensivity(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxDsrSensivity");
  if (Value == FRxDsrSensivity) return;
  FRxDsrSensivity = Value;
  SetFlag(os::DCB_fDsrSensitivity, Value);
}

void TFlowCtrl::SetRxDtrControl(TDtrControl Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxDtrControl");
  if (Value == FRxDtrControl) return;
  FRxDtrControl = Value;
  SetField(os::DCB_fDtrControlMask, static_cast<uint32_t>(Value) << os::DCB_fDtrControlShift);
}

void TFlowCtrl::SetRxRtsControl(TRtsControl Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetRxRtsControl");
  if (Value == FRxRtsControl) return;
  FRxRtsControl = Value;
  SetField(os::DCB_fRtsControlMask, static_cast<uint32_t>(Value) << os::DCB_fRtsControlShift);
}

void TFlowCtrl::SetTxContinueXoff(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxContinueXoff");
  if (Value == FTxContinueXoff) return;
  FTxContinueXoff = Value;
  SetFlag(os::DCB_fTXContinueOnXoff, Value);
}

void TFlowCtrl::SetTxCtsFlow(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxCtsFlow");
  if (Value == FTxCtsFlow) return;
  FTxCtsFlow = Value;
  SetFlag(os::DCB_fOutxCtsFlow, Value);
}

void TFlowCtrl::SetTxDsrFlow(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetTxDsrFlow");
  if (Value == FTxDsrFlow) return;
  FTxDsrFlow = Value;
  SetFlag(os::DCB_fOutxDsrFlow, Value);
}

void TFlowCtrl::SetXonOff(bool Value) {
  FComPort->CheckOwnerThread(u"FlowCtrl.SetXonOff");
  if (Value == FXonOff) return;
  FXonOff = Value;
  SetFlag(os::DCB_fOutX | os::DCB_fInX, Value);
}

// Unlike the line settings, flow control reaches an open port also while the
// component is being designed.
void TFlowCtrl::ChangeCommState() {
  if (!FComPort->Open()) return;
  const os::HANDLE handle = FComPort->ComHandle();
  os::DCB dcb{};
  os::GetCommState(handle, &dcb);
  dcb.Flags = static_cast<os::DWORD>(FFlags);
  os::SetCommState(handle, &dcb);
}

}  // namespace kep
