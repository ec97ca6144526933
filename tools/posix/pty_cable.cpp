// The demo's pseudo-terminal cable on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"
#include "demo_cable.h"
#include "kep/os.h"
#include "kep/unique_fd.h"
#include "port_options.h"

namespace kepcom {

namespace {

namespace os = kep::os;

[[noreturn]] void FailPosix(const std::string& What) {
  throw RuntimeError(What + ": " + std::strerror(errno));
}

// The component opens the slave through its port number; the peer reads and
// writes the master, as a program at the far end of a real line would.
class PseudoTerminalCable final : public DemoCable {
 public:
  PseudoTerminalCable() {
    int master = -1;
    int slave = -1;
    std::array<char, 256> name{};
    if (openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) FailPosix("cannot create a pseudo-terminal");
    master_ = os::UniqueFd(master);
    // Held open for the whole run: without a slave open, the master reads
    // end with EIO before the component has opened or after it has closed.
    slave_ = os::UniqueFd(slave);
    slavePath_ = name.data();
    termios raw{};
    // Raw at once, so that nothing the peer writes early is echoed back.
    if (tcgetattr(slave, &raw) != 0) FailPosix("cannot read the pseudo-terminal's settings");
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) != 0) FailPosix("cannot set the pseudo-terminal's settings");
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) FailPosix("cannot set up the pseudo-terminal");
    port_ = FreePortNumber();
    os::SetPortPath(port_, slavePath_);
  }
  ~PseudoTerminalCable() override { os::SetPortPath(port_, ""); }

  int32_t ComponentPort() const override { return port_; }
  std::string PeerEnd() const override { return "the master side of " + slavePath_ + ", a pseudo-terminal pair"; }
  bool HasModemLines() const override { return false; }
  void RaiseLineError(uint32_t) override { throw RuntimeError("a pseudo-terminal has no line errors"); }

  void OpenPeerEnd() override {}
  void ClosePeerEnd() override {}

  void Write(std::string_view Bytes, Clock::time_point Deadline) override {
    while (!Bytes.empty()) {
      if (!Ready(POLLOUT, Deadline)) throw RuntimeError("peer: a write did not finish in time");
      const ssize_t written = ::write(master_.Get(), Bytes.data(), Bytes.size());
      if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (written < 0) FailPosix("peer: write failed");
      Bytes.remove_prefix(static_cast<size_t>(written));
    }
  }

  size_t Read(uint8_t* Buffer, size_t Len, Clock::time_point Deadline) override {
    while (Ready(POLLIN, Deadline)) {
      const ssize_t got = ::read(master_.Get(), Buffer, Len);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0) FailPosix("peer: read failed");
      return static_cast<size_t>(got);
    }
    return 0;
  }

  void SetRts(bool) override { throw RuntimeError("a pseudo-terminal has no modem lines"); }
  void SetDtr(bool) override { throw RuntimeError("a pseudo-terminal has no modem lines"); }
  void SendBreak() override { throw RuntimeError("a pseudo-terminal has no line breaks"); }

 private:
  bool Ready(short Events, Clock::time_point Deadline) const {
    for (;;) {
      pollfd fd{master_.Get(), Events, 0};
      const int result = poll(&fd, 1, static_cast<int>(std::min<os::DWORD>(MillisecondsUntil(Deadline), 60000)));
      if (result < 0 && errno == EINTR) continue;
      if (result < 0) FailPosix("peer: poll failed");
      if (result > 0) return true;
      if (Clock::now() >= Deadline) return false;
    }
  }

  os::UniqueFd master_;
  os::UniqueFd slave_;
  std::string slavePath_;
  int32_t port_ = 0;
};

}  // namespace

std::unique_ptr<DemoCable> MakePseudoTerminalCable() { return std::make_unique<PseudoTerminalCable>(); }

}  // namespace kepcom
