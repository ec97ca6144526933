// The far end of the Windows end-to-end test, on the Linux side of Wine.
//
//   wine_pty_peer <port-number> <ptymodem.so> <command...>
//
// Opens a pseudo-terminal, links $WINEPREFIX/dosdevices/com<n> (or Wine's
// default prefix's) to its slave,
// runs the command (the Windows test under wine, with the ptymodem shim
// preloaded so that the slave has modem lines) and plays the device on the
// master meanwhile:
//   "PING <text>\r\n"   is answered with "PONG <text>\r\n";
//   "BULK <n>\r\n"      announces n raw bytes, answered once they are all in
//                       with "GOT <n> <fnv-1a of the bytes, hex>\r\n".
// Exits with the command's status; 1 when the far end itself failed.
// Built with the host compiler by scripts/wine-test.sh.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr uint32_t kPeerLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "wine_pty_peer: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The state file of the ptymodem shim: the lines this side drives are on.
std::string MakeModemState(const std::string& folder) {
  std::string path = folder + "/ptymodem-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) Die("mkstemp");
  const uint32_t words[4] = {0, kPeerLines, 0, 0};
  if (write(fd, words, sizeof words) != static_cast<ssize_t>(sizeof words)) Die("write state");
  close(fd);
  return path;
}

// The device's side of the protocol above, fed with what the master reads.
class Device {
 public:
  explicit Device(int master) : master_(master) {}

  bool Feed(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (bulkLeft_ > 0) {
        hash_ = (hash_ ^ static_cast<uint8_t>(data[i])) * 0x100000001b3ULL;
        if (--bulkLeft_ == 0 && !Reply("GOT " + std::to_string(bulkSize_) + " " + Hex(hash_))) {
          return false;
        }
        continue;
      }
      line_.push_back(data[i]);
      if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
        line_.resize(line_.size() - 2);
        if (!OnLine()) return false;
        line_.clear();
      }
    }
    return true;
  }

 private:
  static std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
  }

  bool Reply(const std::string& line) { return WriteAll(master_, line + "\r\n"); }

  bool OnLine() {
    if (line_.rfind("PING ", 0) == 0) return Reply("PONG " + line_.substr(5));
    if (line_.rfind("BULK ", 0) == 0) {
      bulkSize_ = std::strtoull(line_.c_str() + 5, nullptr, 10);
      bulkLeft_ = bulkSize_;
      hash_ = 0xcbf29ce484222325ULL;
      return bulkSize_ > 0 || Reply("GOT 0 " + Hex(hash_));
    }
    return Reply("WHAT " + line_);
  }

  const int master_;
  std::string line_;
  uint64_t bulkSize_ = 0;
  uint64_t bulkLeft_ = 0;
  uint64_t hash_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: wine_pty_peer <port> <ptymodem.so> <command...>\n");
    return 2;
  }
  // Wine's own choice when WINEPREFIX is unset; the prefix may be made only
  // by the command.
  const char* winePrefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  const std::string prefix =
      winePrefix != nullptr ? winePrefix : std::string(home != nullptr ? home : "") + "/.wine";
  std::error_code ignored;
  std::filesystem::create_directories(prefix + "/dosdevices", ignored);  // symlink says if not
  const std::string port = argv[1];
  const std::string shim = argv[2];

  int master = -1;
  int slave = -1;
  char slaveName[256];
  if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0) Die("openpty");
  // Raw from the start: bytes that come before the port sets its line must
  // not be echoed or translated. The slave stays open here, so that the
  // master does not see a hang-up between the program's opens.
  termios raw{};
  if (tcgetattr(slave, &raw) != 0) Die("tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(slave, TCSANOW, &raw) != 0) Die("tcsetattr");

  const std::string link = prefix + "/dosdevices/com" + port;
  unlink(link.c_str());
  if (symlink(slaveName, link.c_str()) != 0) Die("symlink");
  const char* tmp = std::getenv("TMPDIR");
  const std::string state = MakeModemState(tmp != nullptr ? tmp : "/tmp");

  // The child's end arrives as a readable signalfd, beside the master.
  sigset_t childEnd;
  sigemptyset(&childEnd);
  sigaddset(&childEnd, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &childEnd, nullptr) != 0) Die("sigprocmask");
  const int childFd = signalfd(-1, &childEnd, SFD_CLOEXEC);
  if (childFd < 0) Die("signalfd");

  const pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    close(master);
    close(slave);
    sigprocmask(SIG_UNBLOCK, &childEnd, nullptr);
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("PTYMODEM_STATE", state.c_str(), 1);
    setenv("KEP_WINE_PTY_PORT", port.c_str(), 1);
    execvp(argv[3], argv + 3);
    Die("exec");
  }

  Device device(master);
  bool peerOk = true;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    pollfd fds[2] = {{master, POLLIN, 0}, {childFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      (void)!read(childFd, &info, sizeof info);  // consumed; waitpid tells which child
    }
    if (!(fds[0].revents & POLLIN)) continue;
    char buffer[65536];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0 && peerOk) peerOk = device.Feed(buffer, static_cast<size_t>(n));
  }
  unlink(link.c_str());
  unlink(state.c_str());
  close(childFd);
  close(slave);
  close(master);
  if (!peerOk) {
    std::fprintf(stderr, "wine_pty_peer: writing to the master failed\n");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
