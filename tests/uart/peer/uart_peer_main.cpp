// kep_uart_peer DIR SECONDS -- QEMU-COMMAND...
//
// One boot of the real-UART tier: listens on DIR/console.sock,
// DIR/line.sock and DIR/monitor.sock, starts QEMU (whose chardevs connect
// to them: the guest's console, the far end of its ttyS1, QEMU's control
// monitor with the line's chardev named "line"), serves the guest's tests
// until the guest powers off, and exits with the guest's test status. After
// SECONDS it kills QEMU and exits with 124; 125 when the guest ended without
// a status.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_link.h"

extern char** environ;

namespace kep::uart {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "kep_uart_peer: %s: %s\n", What.c_str(), std::strerror(errno));
  std::exit(125);
}

UniqueFd Listen(const std::string& Path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd.Valid() || Path.size() >= sizeof address.sun_path) Fail("cannot listen on " + Path);
  std::strcpy(address.sun_path, Path.c_str());
  unlink(Path.c_str());
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.Get(), 1) != 0) {
    Fail("cannot listen on " + Path);
  }
  return fd;
}

class Boot {
 public:
  Boot(const std::string& Dir, int Seconds) : dir_(Dir), deadline_(Clock::now() + std::chrono::seconds(Seconds)) {}

  void Start(char** Command) {
    for (const char* name : {"console", "line", "monitor"}) listeners_.push_back(Listen(Path(name)));
    if (posix_spawnp(&qemu_, Command[0], nullptr, nullptr, Command, environ) != 0) Fail("cannot start QEMU");
  }

  int Run() {
    std::vector<UniqueFd> ends;
    for (auto& listener : listeners_) {
      UniqueFd end = Accept(listener);
      if (!end.Valid()) return Finish(125, "QEMU ended or ran out of time before it connected");
      ends.push_back(std::move(end));
    }
    for (const char* name : {"console", "line", "monitor"}) unlink(Path(name).c_str());
    DataLine line(std::move(ends[1]));
    MonitorLink monitor(std::move(ends[2]), "line");
    ConsoleLink console(std::move(ends[0]), line, monitor);
    for (;;) {
      pollfd fds[] = {{console.Fd(), POLLIN, 0}, {line.Fd(), line.Events(), 0}, {monitor.Fd(), POLLIN, 0}};
      if (poll(fds, 3, LeftMs()) < 0 && errno != EINTR) Fail("poll");
      if (Clock::now() >= deadline_) return Finish(124, "the guest ran out of time");
      if (fds[0].revents && !console.Serve()) break;
      // The line and the monitor end with QEMU, which the console shows.
      if (fds[1].revents) (void)line.Serve(fds[1].revents);
      bool answered = false;
      std::string error;
      if (fds[2].revents && monitor.Serve(answered, error) && answered) console.BreakDone(error);
    }
    WaitForQemu();
    return console.ExitStatus() ? *console.ExitStatus() : Finish(125, "the guest ended without a test status");
  }

 private:
  std::string Path(const char* Name) const { return dir_ + "/" + Name + ".sock"; }

  int LeftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  // Invalid when QEMU ended or the time ran out first.
  UniqueFd Accept(const UniqueFd& Listener) {
    while (Clock::now() < deadline_) {
      pollfd fd{Listener.Get(), POLLIN, 0};
      if (poll(&fd, 1, 100) > 0) return UniqueFd(accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      int status = 0;
      if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
        qemu_ = -1;
        break;
      }
    }
    return UniqueFd();
  }

  void WaitForQemu() {
    if (qemu_ < 0) return;
    int status = 0;
    while (waitpid(qemu_, &status, 0) < 0 && errno == EINTR) {
    }
    qemu_ = -1;
  }

  int Finish(int Status, const char* Why) {
    if (qemu_ > 0) kill(qemu_, SIGKILL);
    WaitForQemu();
    std::printf("kep_uart_peer: %s\n", Why);
    return Status;
  }

  std::string dir_;
  Clock::time_point deadline_;
  std::vector<UniqueFd> listeners_;
  pid_t qemu_ = -1;
};

}  // namespace
}  // namespace kep::uart

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: kep_uart_peer DIR SECONDS -- QEMU-COMMAND...\n");
    return 2;
  }
  kep::uart::Boot boot(argv[1], std::atoi(argv[2]));
  boot.Start(argv + 4);
  return boot.Run();
}
