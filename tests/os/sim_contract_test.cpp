// The serial contract on simulated devices.
#include <atomic>

#include "kep/sim.h"
#include "serial_contract.h"

namespace kep::test {
namespace {

// The device is a member, so a peer plays the far end by direct calls: bytes sent become the
// port's input, and bytes the port wrote are collected as received.
class SimPeer final : public SerialPeer {
 public:
  explicit SimPeer(int32_t port) : device_(port) {}
  int32_t Port() const override { return device_.Port(); }
  void Send(std::string_view bytes) override { device_.Deliver(bytes); }
  // The wait's outcome is not looked at: after a timeout this returns what has come so far, which
  // can be fewer than n bytes or none.
  std::string Receive(size_t n, std::chrono::milliseconds timeout) override {
    device_.WaitForOutput(n, timeout);
    return device_.TakeOutput();
  }
  bool HasModemLines() const override { return true; }
  void SetModemStatus(os::DWORD status) override { device_.SetModemStatus(status); }
  void Hangup() override { device_.Hangup(); }
  os::DWORD HangupError() const override { return os::ERROR_BAD_COMMAND; }

 private:
  os::sim::Device device_;
};

std::unique_ptr<SerialPeer> MakeSimPeer() {
  // A port of its own per test, so that nothing carries over.
  static std::atomic<int32_t> nextPort{300};
  // The atomic post-increment hands out 300, then 301, without repeats.
  return std::make_unique<SimPeer>(nextPort++);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sim, SerialContract, ::testing::Values(SerialBackend{"sim", &MakeSimPeer}),
                         BackendName);

}  // namespace kep::test
