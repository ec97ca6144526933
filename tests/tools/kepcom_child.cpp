/*
 * Starts kepcom as a child process, gathers what it prints and reports how it ended. Start and
 * StartOnTerminal build the arguments and environment before fork; the child then only rewires its
 * descriptors, switches user if asked and calls execve. Drain moves bytes from the two pipes into
 * result_, and both WaitFor and Wait loop over it, so text read while waiting for one phrase is
 * still in the final ChildResult. Wait reaps the child and sets pid_ to -1, which tells the
 * destructor that nothing is left to kill.
 */
#include "kepcom_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kep::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut: 0.4 ms left
// gives 0, a poll that only looks.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The child's environment, built before fork: only exec follows it there.
// The child never sees the machine's real serial ports unless a test maps them.
std::vector<std::string> EnvironmentWith(KepcomChild::Env env) {
  // Goes in first, so that an entry of the same name from the test comes later and wins.
  env.insert(env.begin(), {"KEP_COM_DEFAULTS", "0"});
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || text.starts_with(name + "=");
    if (!replaced) entries.emplace_back(text);
  }
  // Later entries of Env win over earlier ones.
  for (const auto& [name, value] : env) {
    // The = ends the name: without it KEP_COM1 would also match KEP_COM11=...
    const std::string prefix = name + "=";
    std::erase_if(entries, [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

// The pointers lead into the strings' own buffers, so the vector must not grow or change
// afterwards. execve needs the closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The kepcom command line and environment, made ready for execve before fork.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& args, const KepcomChild::Env& env)
      : envp_(EnvironmentWith(env)) {
    argv_.insert(argv_.end(), args.begin(), args.end());
    argvPointers_ = Pointers(argv_);
    envpPointers_ = Pointers(envp_);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the child: becomes kepcom, or ends with 127 as a shell does.
  [[noreturn]] void Exec() const {
    execve(argvPointers_[0], argvPointers_.data(), envpPointers_.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers that fork
    // copied from the test.
    _exit(127);
  }

 private:
  std::vector<std::string> argv_ = {KEPCOM_BINARY};
  std::vector<std::string> envp_;
  std::vector<char*> argvPointers_;
  std::vector<char*> envpPointers_;
};

}  // namespace

std::vector<std::string> ChildResult::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ChildResult::LastErrLine() const {
  const std::vector<std::string> lines = ErrLines();
  return lines.empty() ? std::string() : lines.back();
}

KepcomChild::KepcomChild(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

KepcomChild::KepcomChild(KepcomChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      result_(std::move(other.result_)) {}

KepcomChild::~KepcomChild() {
  // After a move or Wait pid_ is -1, and kill with -1 would signal every process the test may
  // reach.
  if (pid_ > 0) {
    // Our own unreaped child: it exists until waitpid, so neither call fails.
    (void)::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
}

KepcomChild KepcomChild::Start(const std::vector<std::string>& args, const Env& env, const char* Input,
                               std::optional<uid_t> User) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0) Fail("pipe2");
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(err.data(), O_CLOEXEC) != 0) Fail("pipe2");
  UniqueFd errRead(err[0]), errWrite(err[1]);
  const ExecImage image(args, env);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    const int input = ::open(Input, O_RDONLY | O_CLOEXEC);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0)
      _exit(127);
    // Groups go first: after setuid the process no longer has the right to change them. Input is
    // already open by now, with the test's own rights.
    if (User && (setgroups(0, nullptr) != 0 || setgid(*User) != 0 || setuid(*User) != 0)) _exit(127);
    image.Exec();
  }
  // outWrite and errWrite close on return. Were the test to keep them, its reads would never see
  // the end of the output.
  return KepcomChild(pid, std::move(outRead), std::move(errRead));
}

KepcomChild KepcomChild::StartOnTerminal(const std::vector<std::string>& args, const Env& env, int slave) {
  const ExecImage image(args, env);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // login_tty: a new session with Slave as its controlling terminal and stdio.
    const int copy = dup(slave);
    if (copy < 0 || login_tty(copy) != 0) _exit(127);
    image.Exec();
  }
  // Without pipes Drain returns false at once, so out and err stay empty and Wait goes straight to
  // the child's end.
  return KepcomChild(pid, UniqueFd(), UniqueFd());
}

bool KepcomChild::Drain(int timeoutMs) {
  // poll skips a negative descriptor and leaves its revents 0, so a stream that has ended or was
  // closed by CloseOut needs no special case.
  std::array<pollfd, 2> fds = {pollfd{out_.Get(), POLLIN, 0}, pollfd{err_.Get(), POLLIN, 0}};
  if (out_.Get() < 0 && err_.Get() < 0) return false;
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready <= 0) return true;
  std::array<char, 65536> buffer{};
  std::array<std::pair<UniqueFd*, std::string*>, 2> streams = {std::pair{&out_, &result_.out},
                                                          std::pair{&err_, &result_.err}};
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
    if (got > 0) {
      streams[i].second->append(buffer.data(), static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      streams[i].first->Reset();
    }
  }
  return out_.Get() >= 0 || err_.Get() >= 0;
}

bool KepcomChild::WaitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  // stream refers to result_.out or result_.err, which Drain extends. Nothing is consumed, so text
  // from an earlier wait matches at once, even with no patience left.
  while (stream.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !Drain(MillisecondsLeft(deadline))) return false;
  }
  return true;
}

bool KepcomChild::WaitForErr(std::string_view text, std::chrono::milliseconds patience) {
  return WaitFor(result_.err, text, patience);
}

bool KepcomChild::WaitForOut(std::string_view text, std::chrono::milliseconds patience) {
  return WaitFor(result_.out, text, patience);
}

void KepcomChild::Signal(int signal) const {
  if (::kill(pid_, signal) != 0) Fail("kill");
}

ChildResult KepcomChild::Wait(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  // Read before waiting: a child whose output fills a pipe blocks in write and would never exit.
  while (Clock::now() < deadline && Drain(MillisecondsLeft(deadline))) {
  }
  // The pipes have ended (or there are none): wait for the child's end
  // within what is left of the patience; its pidfd becomes readable then.
  const UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (process.Get() < 0) Fail("pidfd_open");
  pollfd ended{process.Get(), POLLIN, 0};
  while (poll(&ended, 1, MillisecondsLeft(deadline)) < 0 && errno == EINTR) {
  }
  if (ended.revents == 0) {
    (void)::kill(pid_, SIGKILL);  // our unreaped child: cannot fail
    result_.timedOut = true;
  }
  int status = 0;
  // A status that was never filled in must not read as a clean exit.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  pid_ = -1;
  result_.exited = WIFEXITED(status);
  // For a child ended by signal 9, exited is false, exitCode -1 and signal 9; for exit code 2,
  // exited is true and signal 0.
  result_.exitCode = result_.exited ? WEXITSTATUS(status) : -1;
  result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result_;
}

ChildResult RunKepcom(const std::vector<std::string>& args, const KepcomChild::Env& env) {
  return KepcomChild::Start(args, env).Wait();
}

// Only makes the name: pid 4242 and name x give /tmp/kepcom-test-4242-x when TMPDIR is unset. The
// pid keeps test processes running side by side apart, but two objects with one name in one
// process share the file.
TempFile::TempFile(std::string_view name) {
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir ? dir : "/tmp") + "/kepcom-test-" + std::to_string(getpid()) + "-" + std::string(name);
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

void TempFile::Write(std::string_view bytes) const {
  std::ofstream file(path_, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path_);
}

// A file that cannot be opened reads as an empty string.
std::string TempFile::Read() const {
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string PatternBytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  // Each turn scrambles the state by shifts and keeps its top byte. Seed 0 starts at state 1 and
  // goes on to 0x00042021, 0x04080601 and 0x9dcca8c5, so the first bytes are 00, 04 and 9d.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool SameTerminalSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace kep::test
