// An open handle of a simulated device ("sim:<n>" paths).
#include "device_impl.h"
#include "kernel_objects.h"
#include "registry.h"

namespace kep::os::detail {

namespace {

using sim::Device;

// Adapts a simulated device to the handle interface: each call goes on to the shared device
// together with the session number that its Open returned, and the device's result comes back
// unchanged. The object holds nothing else, so whatever a call changes lives behind device_.
class SimPort final : public SerialDevice {
 public:
  SimPort(std::shared_ptr<Device::Impl> device, uint64_t session)
      : device_(std::move(device)), session_(session) {}
  // Destruction only lets go of the device reference; the session is closed by OnClose, not here.
  ~SimPort() override = default;

  void OnClose() override { device_->Close(session_); }
  BOOL GetCommState(DCB* dcb) override { return device_->GetCommState(session_, dcb); }
  BOOL SetCommState(const DCB* dcb) override { return device_->SetCommState(session_, dcb); }
  BOOL SetupComm(DWORD inQueue, DWORD outQueue) override {
    return device_->SetupComm(session_, inQueue, outQueue);
  }
  BOOL SetCommMask(DWORD mask) override { return device_->SetCommMask(session_, mask); }
  BOOL GetCommMask(DWORD* mask) override { return device_->GetCommMask(session_, mask); }
  BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) override {
    return device_->WaitCommEvent(session_, mask, ov);
  }
  BOOL GetCommModemStatus(DWORD* status) override {
    return device_->GetCommModemStatus(session_, status);
  }
  BOOL ClearCommError(DWORD* errors, COMSTAT* stat) override {
    return device_->ClearCommError(session_, errors, stat);
  }
  BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) override {
    return device_->ReadFile(session_, buffer, toRead, read, ov);
  }
  BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) override {
    return device_->WriteFile(session_, buffer, toWrite, written, ov);
  }
  BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) override {
    return device_->GetOverlappedResult(session_, ov, transferred, wait);
  }
  BOOL CancelIo() override { return device_->CancelIo(session_); }
  BOOL CancelIoEx(OVERLAPPED* ov) override { return device_->CancelIoEx(session_, ov); }
  BOOL PurgeComm(DWORD flags) override { return device_->PurgeComm(session_, flags); }
  BOOL EscapeCommFunction(DWORD func) override {
    return device_->EscapeCommFunction(session_, func);
  }

 private:
  // Shared ownership keeps the device in memory for this handle even after registry::Remove has
  // taken its entry out.
  const std::shared_ptr<Device::Impl> device_;
  // Never 0, since OpenSimDevice gives up on that value before it builds a port.
  const uint64_t session_;
};

}  // namespace

std::shared_ptr<SerialDevice> OpenSimDevice(const std::string& path, DWORD access, DWORD flags) {
  const auto device = sim::registry::FindByPath(path);
  if (!device) {
    // Covers both a malformed path and a number that no device has registered; FindByPath gives
    // null for either.
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const uint64_t session = device->Open(access, flags);
  // 0 is Open's sign of failure. No error is set here, so the last error stays as Open left it.
  if (session == 0) return nullptr;
  return std::make_shared<SimPort>(device, session);
}

}  // namespace kep::os::detail
