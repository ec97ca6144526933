#include "demo_cable.h"

#include <algorithm>

#include "cli.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "kep/sysutils.h"
#include "kep/unique_handle.h"
#include "port_options.h"

namespace kepcom {

namespace {

namespace os = kep::os;

[[noreturn]] void FailPeer(const std::string& What) {
  throw RuntimeError("peer: " + What + " (system error " + std::to_string(os::GetLastError()) + ")");
}

// The peer talks to its simulated port through the same kep::os calls that
// the component uses: overlapped writes, and event waits before reads.
class SimulatedCable final : public DemoCable {
 public:
  SimulatedCable()
      : peerPort_(FreePortNumber()),
        componentPort_(FreePortNumber(peerPort_ + 1)),
        pair_(peerPort_, componentPort_) {}

  int32_t ComponentPort() const override { return componentPort_; }
  std::string PeerEnd() const override { return PortName(peerPort_) + ", the simulated port at the other end"; }
  bool HasModemLines() const override { return true; }
  void RaiseLineError(uint32_t Errors) override { pair_.B().RaiseError(Errors); }

  void OpenPeerEnd() override {
    const std::u16string name = kep::FromUtf8(PortName(peerPort_));
    handle_.Reset(os::CreateFileW(name.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                  os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle_.Valid()) FailPeer("cannot open " + PortName(peerPort_));
    io_.Reset(os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr));
    if (!io_.Valid()) FailPeer("cannot create an event");
    if (!os::SetCommMask(handle_.Get(), os::EV_RXCHAR)) FailPeer("cannot set the event mask");
  }

  void ClosePeerEnd() override {
    io_.Reset();
    handle_.Reset();
  }

  void Write(std::string_view Bytes, Clock::time_point Deadline) override {
    os::OVERLAPPED overlapped{};
    overlapped.hEvent = io_.Get();
    os::DWORD written = 0;
    if (!os::WriteFile(handle_.Get(), Bytes.data(), static_cast<os::DWORD>(Bytes.size()), &written, &overlapped)) {
      if (os::GetLastError() != os::ERROR_IO_PENDING) FailPeer("write failed");
      if (!Finish(overlapped, written, Deadline)) throw RuntimeError("peer: a write did not finish in time");
    }
    if (written != Bytes.size()) FailPeer("short write");
  }

  size_t Read(uint8_t* Buffer, size_t Len, Clock::time_point Deadline) override {
    for (;;) {
      os::DWORD errors = 0;
      os::COMSTAT status{};
      if (!os::ClearCommError(handle_.Get(), &errors, &status)) FailPeer("cannot read the queue status");
      if (status.cbInQue != 0) {
        const auto wanted = static_cast<os::DWORD>(std::min<size_t>(Len, status.cbInQue));
        os::OVERLAPPED overlapped{};
        overlapped.hEvent = io_.Get();
        os::DWORD read = 0;
        if (!os::ReadFile(handle_.Get(), Buffer, wanted, &read, &overlapped)) {
          if (os::GetLastError() != os::ERROR_IO_PENDING) FailPeer("read failed");
          os::GetOverlappedResult(handle_.Get(), &overlapped, &read, os::TRUE);
        }
        return read;
      }
      os::DWORD mask = 0;
      os::OVERLAPPED overlapped{};
      overlapped.hEvent = io_.Get();
      if (os::WaitCommEvent(handle_.Get(), &mask, &overlapped)) continue;
      if (os::GetLastError() != os::ERROR_IO_PENDING) FailPeer("cannot wait for data");
      os::DWORD unused = 0;
      if (!Finish(overlapped, unused, Deadline)) return 0;
    }
  }

  void SetRts(bool On) override { Escape(On ? os::SETRTS : os::CLRRTS); }
  void SetDtr(bool On) override { Escape(On ? os::SETDTR : os::CLRDTR); }
  void SendBreak() override {
    Escape(os::SETBREAK);
    Escape(os::CLRBREAK);
  }

 private:
  // Waits for a pending request until Deadline; one that is still pending
  // then is cancelled, and its record waited for before it goes out of scope.
  bool Finish(os::OVERLAPPED& Overlapped, os::DWORD& Transferred, Clock::time_point Deadline) {
    if (os::WaitForSingleObject(io_.Get(), MillisecondsUntil(Deadline)) == os::WAIT_OBJECT_0)
      return os::GetOverlappedResult(handle_.Get(), &Overlapped, &Transferred, os::FALSE) != os::FALSE;
    // Out of time: these calls only end the request and wait for its record,
    // and a request that finished meanwhile leaves them nothing to report.
    (void)os::CancelIo(handle_.Get());
    // A pending event wait ends when the mask is set again.
    (void)os::SetCommMask(handle_.Get(), os::EV_RXCHAR);
    (void)os::GetOverlappedResult(handle_.Get(), &Overlapped, &Transferred, os::TRUE);
    return false;
  }

  void Escape(os::DWORD Function) {
    if (!os::EscapeCommFunction(handle_.Get(), Function)) FailPeer("cannot change a modem line");
  }

  const int32_t peerPort_;
  const int32_t componentPort_;
  os::sim::NullModemPair pair_;
  os::UniqueHandle handle_;
  os::UniqueHandle io_;
};

}  // namespace

std::unique_ptr<DemoCable> MakeSimulatedCable() { return std::make_unique<SimulatedCable>(); }

}  // namespace kepcom
