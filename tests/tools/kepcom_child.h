// Running the kepcom binary as a child process, for the tool's tests. The
// devices it talks to are pseudo-terminal pairs (pty_pair.h), mapped for the
// child with KEP_COM<n> in its environment.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kep/unique_fd.h"

namespace kep::test {

using namespace std::chrono_literals;

// Each waiting step of a test ends at its deadline at the latest.
constexpr auto kChildPatience = 30s;

using os::UniqueFd;

// What a finished child left behind.
struct ChildResult {
  bool exited = false;   // by exit(), with exitCode
  int exitCode = -1;
  int signal = 0;        // the signal that ended it, if any
  bool timedOut = false; // killed by the test after its patience ran out
  std::string out;
  std::string err;
  // The lines of err, without their line ends.
  std::vector<std::string> ErrLines() const;
  // The last of them; empty when there is none.
  std::string LastErrLine() const;
};

// One kepcom process. Its environment is the test's with KEP_COM_DEFAULTS=0
// and then Env's entries added or replaced. Killed and reaped when destroyed while still running.
class KepcomChild {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // stdin is Input (read-only); stdout and stderr are pipes read by the test.
  // With User, the child runs as that user and group, with no other groups
  // (the test must be root to switch).
  static KepcomChild Start(const std::vector<std::string>& args, const Env& env = {},
                           const char* Input = "/dev/null", std::optional<uid_t> User = std::nullopt);
  // stdin, stdout and stderr are the terminal Slave, which becomes the
  // child's controlling terminal (as under a terminal emulator).
  static KepcomChild StartOnTerminal(const std::vector<std::string>& args, const Env& env, int slave);

  KepcomChild(KepcomChild&& other) noexcept;
  KepcomChild& operator=(KepcomChild&&) = delete;
  ~KepcomChild();

  // Reads the child's output until its stderr contains text; false when the
  // child ended or the patience ran out first.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds patience = kChildPatience);
  // The same for stdout.
  bool WaitForOut(std::string_view text, std::chrono::milliseconds patience = kChildPatience);
  // The reader of stdout goes away: its pipe's read end is closed.
  void CloseOut() { out_.Reset(); }
  void Signal(int signal) const;
  // Collects the output and waits for the end; kills the child when it takes
  // longer than patience.
  ChildResult Wait(std::chrono::milliseconds patience = kChildPatience);

 private:
  KepcomChild(pid_t pid, UniqueFd out, UniqueFd err);
  // Reads what is available from the pipes, waiting at most timeoutMs;
  // false once both have ended.
  bool Drain(int timeoutMs);
  bool WaitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds patience);

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  ChildResult result_;
};

// Runs kepcom to its end.
ChildResult RunKepcom(const std::vector<std::string>& args, const KepcomChild::Env& env = {});

// A fresh file name in the test's temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view name);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Write(std::string_view bytes) const;
  std::string Read() const;

 private:
  std::string path_;
};

// Deterministic bytes that differ at every offset, so that lost, doubled or
// reordered chunks show.
std::string PatternBytes(size_t n, uint32_t seed);

// The termios fields a terminal program changes.
bool SameTerminalSettings(const termios& a, const termios& b);

}  // namespace kep::test
