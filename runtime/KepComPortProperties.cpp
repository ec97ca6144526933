// The published properties of TKepComPort and TFlowCtrl, through their public
// getters and setters.
#include "KepComPortProperties.h"

#include "uKepComport.h"

namespace kep {

namespace {
// Largest value of the int32_t these setters take, so a range ending here cuts off only the low
// side: RxTimeout loses the negatives, for which SetRxTimeout throws.
constexpr int64_t kMaxInteger = 2147483647;
}

// The description is built on the first call and shared by all later ones. KepComPortClass nests
// it under FlowCtrl, so a property added here also shows up inside the port's own description.
const TPublishedClass& FlowCtrlClass() {
  // A function-local static: concurrent first callers wait for one construction, and a throwing
  // one is tried again on the next call.
  static const TPublishedClass description{
      "TFlowCtrl",
      typeid(TFlowCtrl),
      {
          PublishedProperty<TFlowCtrl>("RxDsrSensivity", &TFlowCtrl::RxDsrSensivity,
                                       &TFlowCtrl::SetRxDsrSensivity),
          PublishedProperty<TFlowCtrl>("RxDtrControl", &TFlowCtrl::RxDtrControl,
                                       &TFlowCtrl::SetRxDtrControl,
                                       {"dtrDisable", "dtrEnable", "dtrHandshake"}),
          PublishedProperty<TFlowCtrl>("RxRtsControl", &TFlowCtrl::RxRtsControl,
                                       &TFlowCtrl::SetRxRtsControl,
                                       {"rtsDisable", "rtsEnable", "rtsHandshake", "rtsToggle"}),
          PublishedProperty<TFlowCtrl>("TxContinueXoff", &TFlowCtrl::TxContinueXoff,
                                       &TFlowCtrl::SetTxContinueXoff),
          PublishedProperty<TFlowCtrl>("TxCtsFlow", &TFlowCtrl::TxCtsFlow, &TFlowCtrl::SetTxCtsFlow),
          PublishedProperty<TFlowCtrl>("TxDsrFlow", &TFlowCtrl::TxDsrFlow, &TFlowCtrl::SetTxDsrFlow),
          PublishedProperty<TFlowCtrl>("XonXoff", &TFlowCtrl::XonXoff, &TFlowCtrl::SetXonOff),
      }};
  return description;
}

// Events are code, not settings: they are not published here and never stored.
const TPublishedClass& KepComPortClass() {
  using C = TKepComPort;
  // Building this calls FlowCtrlClass first, so the nested description is complete earlier and is
  // destroyed later than this one. LineMode, RxTimeout and RxThresholdUse exclude one another:
  // switching one on clears the other two, while storing an unchanged value returns early. Applied
  // in this order, LineMode false, RxTimeout 500, RxThresholdUse false ends with 500, because the
  // last setter finds false already and touches nothing. If several are on, the last one applied
  // wins.
  static const TPublishedClass description{
      "TKepComPort",
      typeid(TKepComPort),
      {
          PublishedProperty<C>("Baudrate", &C::Baudrate, &C::SetBaudRate),
          PublishedProperty<C>("ByteSize", &C::ByteSize, &C::SetByteSize),
          PublishedObject<C>("FlowCtrl", &C::FlowCtrl, FlowCtrlClass()),
          PublishedProperty<C>("LineEnd", &C::LineEnd, &C::SetLineEnd),
          PublishedProperty<C>("LineMode", &C::LineMode, &C::SetLineMode),
          PublishedProperty<C>("Parity", &C::Parity, &C::SetParity,
                               {"ptNone", "ptOdd", "ptEven", "ptMark", "ptSpace"}),
          PublishedProperty<C>("Port", &C::Port, &C::SetPort),
          PublishedProperty<C>("PortOptions", &C::PortOptions, &C::SetPortOptions,
                               {"EventCtsDsr", "EventError", "DontUseInternalBuffer"}),
          PublishedProperty<C>("RxBuffer", &C::RxBuffer, &C::SetRxBuffer),
          // The setters refuse what these ranges leave out.
          PublishedProperty<C>("RxTimeout", &C::RxTimeout, &C::SetRxTimeout).Limited(0, kMaxInteger),
          PublishedProperty<C>("RxThresholdAmount", &C::RxThresholdAmount, &C::SetRxThresholdAmount),
          PublishedProperty<C>("RxThresholdUse", &C::RxThresholdUse, &C::SetRxThresholdUse),
          PublishedProperty<C>("StopBits", &C::StopBits, &C::SetStopBits, {"sbOne", "sbOne_5", "sbTwo"}),
          PublishedProperty<C>("TxBuffer", &C::TxBuffer, &C::SetTxBuffer).Limited(1, kMaxInteger),
          PublishedProperty<C>("Version", &C::Version, &C::SetVersion),
      }};
  return description;
}

// Both descriptions are constructed here if nothing has asked for them before.
void RegisterKepComPortClasses() {
  RegisterPublishedClass(FlowCtrlClass());
  // Nests the same FlowCtrl object that was just registered, not a second description of it.
  RegisterPublishedClass(KepComPortClass());
}

}  // namespace kep
