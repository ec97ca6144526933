// The component's getters and its plain event setters, out of line so that
// its state stays in the internal header.
#include <utility>

#include "KepComPortPrivate.h"

namespace kep {

// Reads and writes single fields of the state behind F. Getters take no lock and make no thread
// check; those whose field is atomic load it relaxed, the others read a plain field. Each setter
// here calls CheckOwnerThread with its own name before it stores, since the fields it writes are
// neither atomic nor locked.
int32_t TKepComPort::Baudrate() const { return F->FBaudrate; }

uint8_t TKepComPort::ByteSize() const { return F->FByteSize; }

// The component keeps ownership through its unique_ptr; callers must not delete the result.
TFlowCtrl* TKepComPort::FlowCtrl() const { return F->FFlowCtrl.get(); }

// Relaxed order gives an untorn value but orders no other memory: seeing a new mode does not prove
// that other fields written before it are visible.
bool TKepComPort::LineMode() const { return F->FLineMode.load(std::memory_order_relaxed); }

TParity TKepComPort::Parity() const { return F->FParity; }

int32_t TKepComPort::Port() const { return F->FPort; }

TPortOptions TKepComPort::PortOptions() const { return F->FPortOptions; }

uint32_t TKepComPort::RxBuffer() const { return F->FRxBuffer; }

int32_t TKepComPort::RxTimeout() const { return F->FRxTimeout.load(std::memory_order_relaxed); }

int32_t TKepComPort::RxThresholdAmount() const {
  return F->FRxThresholdAmount.load(std::memory_order_relaxed);
}

bool TKepComPort::RxThresholdUse() const {
  // Loaded separately from the amount, so two calls need not give a matching pair while a setter
  // runs on another thread.
  return F->FRxThresholdUse.load(std::memory_order_relaxed);
}

TStopBits TKepComPort::StopBits() const { return F->FStopbits; }

uint32_t TKepComPort::TxBuffer() const { return F->FTxBuffer; }

std::u16string TKepComPort::Version() const { return F->FVersion; }

// The reference is to the stored handler itself, so a later SetOnBGException changes what it
// refers to.
const TPortExceptionEvent& TKepComPort::OnBGException() const { return F->FOnBGException; }

// FHasOnDataAvailable mirrors whether this handler is assigned, so the two must change together.
const TNotifyEvent& TKepComPort::OnDataAvailable() const { return F->FOnDataAvailable; }

const TNotifyEvent& TKepComPort::OnDataSent() const { return F->FOnDataSent; }

const TPortLineEvent& TKepComPort::OnCtsChanged() const { return F->FOnCtsChanged; }

const TPortLineEvent& TKepComPort::OnDsrChanged() const { return F->FOnDsrChanged; }

const TPortErrEvent& TKepComPort::OnError() const { return F->FOnError; }

const TPortSendProgressEvent& TKepComPort::OnSendProgress() const { return F->FOnSendProgress; }

// Reports the state flag and opens nothing.
bool TKepComPort::Open() const { return F->FOpen; }

bool TKepComPort::Terminated() const { return F->FTerminated; }

void TKepComPort::SetPort(int32_t Value) {
  CheckOwnerThread(u"SetPort");
  // Only the number is stored; a device already open is not touched here.
  F->FPort = Value;
}

void TKepComPort::SetPortOptions(TPortOptions Value) {
  CheckOwnerThread(u"SetPortOptions");
  F->FPortOptions = Value;
}

void TKepComPort::SetOnBGException(TPortExceptionEvent Handler) {
  CheckOwnerThread(u"SetOnBGException");
  // Handler is already this call's own copy, so moving it spares a second one.
  F->FOnBGException = std::move(Handler);
}

void TKepComPort::SetOnDataSent(TNotifyEvent Handler) {
  CheckOwnerThread(u"SetOnDataSent");
  F->FOnDataSent = std::move(Handler);
}

void TKepComPort::SetOnCtsChanged(TPortLineEvent Handler) {
  CheckOwnerThread(u"SetOnCtsChanged");
  F->FOnCtsChanged = std::move(Handler);
}

void TKepComPort::SetOnDsrChanged(TPortLineEvent Handler) {
  CheckOwnerThread(u"SetOnDsrChanged");
  F->FOnDsrChanged = std::move(Handler);
}

void TKepComPort::SetOnError(TPortErrEvent Handler) {
  CheckOwnerThread(u"SetOnError");
  F->FOnError = std::move(Handler);
}

void TKepComPort::SetOnSendProgress(TPortSendProgressEvent Handler) {
  CheckOwnerThread(u"SetOnSendProgress");
  F->FOnSendProgress = std::move(Handler);
}

}  // namespace kep
