// The serial contract on pseudo-terminals: the slave is the port, the master
// the far end of the line.
#include <atomic>
#include <memory>
#include <system_error>

#include "pty_pair.h"
#include "serial_contract.h"

namespace kep::test {
namespace {

class PtyPeer final : public SerialPeer {
 public:
  explicit PtyPeer(int32_t port) : port_(port) { pty_.MapToPort(port); }
  int32_t Port() const override { return port_; }
  void Send(std::string_view bytes) override { EXPECT_TRUE(pty_.WriteMaster(bytes)); }
  std::string Receive(size_t n, std::chrono::milliseconds timeout) override {
    return pty_.ReadMaster(n, timeout);
  }
  // A pseudo-terminal has no modem lines.
  bool HasModemLines() const override { return false; }
  void SetModemStatus(os::DWORD) override {}
  void Hangup() override { pty_.HangUp(); }
  os::DWORD HangupError() const override { return os::ERROR_BAD_COMMAND; }

 private:
  PtyPair pty_;
  int32_t port_;
};

std::unique_ptr<SerialPeer> MakePtyPeer() {
  // A port of its own per test, so that nothing carries over.
  static std::atomic<int32_t> nextPort{600};
  try {
    return std::make_unique<PtyPeer>(nextPort++);
  } catch (const std::system_error&) {
    return nullptr;  // no pseudo-terminals here: the suite skips
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Pty, SerialContract, ::testing::Values(SerialBackend{"pty", &MakePtyPeer}),
                         BackendName);

}  // namespace kep::test
