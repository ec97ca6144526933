// The public face of a simulated device: registration and forwarding.
#include <stdexcept>

#include "device_impl.h"
#include "registry.h"

namespace kep::os::sim {

// The Impl is built first, but nothing outside can see it until registry::Add. When the
// constructor throws, ~Device does not run, so a second Device for port 3 cannot unregister the
// first one.
Device::Device(int32_t port) : impl_(std::make_shared<Impl>(port)) {
  if (port < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    throw std::runtime_error("sim::Device: port " + std::to_string(port) + " is no port number");
  }
  if (!registry::Add(port, impl_)) {
    SetLastError(ERROR_ACCESS_DENIED);
    throw std::runtime_error("sim::Device: port " + std::to_string(port) + " is already simulated");
  }
}

Device::~Device() {
  // Removed before it is retired, so that the registry stops offering the port first. An opener
  // that got hold of the Impl earlier is then refused by the retired flag.
  registry::Remove(impl_->Port());
  impl_->Retire();
}

int32_t Device::Port() const { return impl_->Port(); }
bool Device::IsOpen() const { return impl_->IsOpen(); }
void Device::Deliver(const void* data, size_t len) { impl_->Deliver(data, len); }
DWORD Device::InQueue() const { return impl_->InQueue(); }
void Device::SetInputLimit(DWORD bytes) { impl_->SetInputLimit(bytes); }
// Replaces all four input lines at once: passing MS_CTS_ON alone also turns DSR, RING and RLSD
// off. Bits outside these four are ignored.
void Device::SetModemStatus(DWORD status) {
  impl_->UpdateModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, status);
}
void Device::RaiseError(DWORD errors) { impl_->RaiseError(errors); }
void Device::Hangup() { impl_->Hangup(); }
void Device::SetAutoDrain(bool on) { impl_->SetAutoDrain(on); }
void Device::SetReportsTxEmpty(bool on) { impl_->SetReportsTxEmpty(on); }
void Device::SetReportableEvents(DWORD events) { impl_->SetReportableEvents(events); }
void Device::SetWriteLimit(DWORD bytes) { impl_->SetWriteLimit(bytes); }
// Counts whole pending writes, not bytes.
void Device::Drain(size_t writes) { impl_->Drain(writes); }
size_t Device::PendingWrites() const { return impl_->PendingWrites(); }
DWORD Device::OutQueue() const { return impl_->OutQueue(); }
std::string Device::TakeOutput() { return impl_->TakeOutput(); }
void Device::SetOnOutput(std::function<void(const uint8_t* data, size_t len)> handler) {
  impl_->SetOnOutput(std::move(handler));
}
// Counts only bytes kept for TakeOutput; those passed to a SetOnOutput handler do not count.
bool Device::WaitForOutput(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitForOutput(n, timeout);
}
DCB Device::State() const { return impl_->State(); }
DWORD Device::EventMask() const { return impl_->EventMask(); }
DWORD Device::Lines() const { return impl_->Lines(); }
DWORD Device::InQueueSize() const { return impl_->InQueueSize(); }
DWORD Device::OutQueueSize() const { return impl_->OutQueueSize(); }
std::vector<DeviceCall> Device::Calls() const { return impl_->Calls(); }
size_t Device::CallCount(std::string_view op) const { return impl_->CallCount(op); }
size_t Device::CallCount() const { return impl_->CallCount(); }
void Device::ClearCalls() { impl_->ClearCalls(); }

}  // namespace kep::os::sim
