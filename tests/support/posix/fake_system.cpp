/*
 * Builds a throwaway sysfs and device tree under /tmp, to which KEP_SYSFS and KEP_DEVFS point
 * while the FakeSystem lives, and fills it with directories, symlinks and attribute files. Its
 * methods share only root_, and an attribute needs its device directory to exist, so AddTty or
 * Bind comes first. Beside it, a forked child holds a node open as a foreign process would, and
 * inotify counts open events on given nodes.
 */
#include "fake_system.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace kep::test {

namespace fs = std::filesystem;

// The environment is process-wide, so two live objects would redirect each other's lookups.
FakeSystem::FakeSystem() {
  char pattern[] = "/tmp/kep-fake-system-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  fs::create_directories(root_ / "sys");
  fs::create_directories(root_ / "dev");
  setenv("KEP_SYSFS", (root_ / "sys").c_str(), 1);
  setenv("KEP_DEVFS", (root_ / "dev").c_str(), 1);
}

FakeSystem::~FakeSystem() {
  unsetenv("KEP_SYSFS");
  unsetenv("KEP_DEVFS");
  std::error_code ignored;
  // Links are removed without following them, so real nodes they point to survive; the error code
  // keeps a failed removal from throwing.
  fs::remove_all(root_, ignored);
}

void FakeSystem::AddTty(const std::string& nodePath, const std::string& name, const std::string& devicePath,
                        const std::string& driver, Lookup lookup) {
  const fs::path sys = root_ / "sys";
  const fs::path device = sys / "devices" / devicePath;
  const fs::path tty = device / "tty" / name;
  fs::create_directories(tty);
  const fs::path driverDir = sys / "bus" / "drivers" / driver;
  fs::create_directories(driverDir);
  // Several ttys may share one device; creating an existing link would throw, so the first driver
  // stays.
  if (!fs::is_symlink(device / "driver")) fs::create_directory_symlink(driverDir, device / "driver");
  fs::create_directory_symlink(device, tty / "device");
  if (lookup == ByName) {
    fs::create_directories(sys / "class" / "tty");
    // The entry takes the real node's file name, not name: /dev/pts/3 gives class/tty/3.
    fs::create_directory_symlink(tty, sys / "class" / "tty" / fs::canonical(nodePath).filename());
    return;
  }
  struct stat node {};
  if (stat(nodePath.c_str(), &node) != 0) throw std::runtime_error("stat " + nodePath);
  fs::create_directories(sys / "dev" / "char");
  // A node with device number 136:3 gets the link dev/char/136:3.
  fs::create_directory_symlink(
      tty, sys / "dev" / "char" / (std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev))));
}

void FakeSystem::TtyAttribute(const std::string& devicePath, const std::string& name, const std::string& attribute,
                              const std::string& value) {
  DeviceAttribute(devicePath + "/tty/" + name, attribute, value);
}

void FakeSystem::DeviceAttribute(const std::string& devicePath, const std::string& attribute,
                                 const std::string& value) {
  std::ofstream(root_ / "sys" / "devices" / devicePath / attribute) << value << "\n";
}

// The subsystem link is made unconditionally, so a second Bind of the same device throws, while a
// driver link from AddTty is kept.
void FakeSystem::Bind(const std::string& devicePath, const std::string& bus, const std::string& driver) {
  const fs::path sys = root_ / "sys";
  const fs::path device = sys / "devices" / devicePath;
  fs::create_directories(device);
  fs::create_directories(sys / "bus" / bus / "drivers" / driver);
  fs::create_directory_symlink(sys / "bus" / bus, device / "subsystem");
  if (!fs::is_symlink(device / "driver"))
    fs::create_directory_symlink(sys / "bus" / bus / "drivers" / driver, device / "driver");
}

std::string FakeSystem::AddSerialLink(const std::string& kind, const std::string& name,
                                      const std::string& nodePath) {
  const fs::path directory = root_ / "dev" / "serial" / kind;
  fs::create_directories(directory);
  fs::create_symlink(nodePath, directory / name);
  return (directory / name).string();
}

// The child reports one byte through ready, then holds the node until the parent's end of release
// closes.
ForeignHolder::ForeignHolder(const std::string& nodePath, bool flockIt, const std::string& name) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only system calls from here: the parent may have other threads.
    // Nothing of the parent's stays open here: no port, lock or line of its
    // may outlive the parent's own close of it.
    const int keep[2] = {std::min(ready[1], release[0]), std::max(ready[1], release[0])};
    close_range(3, keep[0] - 1, 0);
    // With 6 and 7 kept, this range is 7 to 6, which the kernel refuses, closing nothing. The last
    // range must take the child's copy of release[1], or its read would never see end of file.
    close_range(keep[0] + 1, keep[1] - 1, 0);
    close_range(keep[1] + 1, ~0U, 0);
    prctl(PR_SET_NAME, name.c_str());
    const int fd = open(nodePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // LOCK_NB turns a lock held elsewhere into 'n' instead of a hang.
    const char status = fd >= 0 && (!flockIt || flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1) _exit(1);
    char ignored;
    (void)!read(release[0], &ignored, 1);  // end of file when the parent lets go
    _exit(0);
  }
  // With this end still open here, a child that died before writing would leave the read below
  // waiting forever.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char status = 'n';
  const bool told = read(ready[0], &status, 1) == 1;
  close(ready[0]);
  if (!told || status != 'y') {
    // A constructor that throws gets no destructor call, so the child is reaped here.
    Release();
    throw std::runtime_error("the holder could not take " + nodePath);
  }
}

ForeignHolder::~ForeignHolder() { Release(); }

// Closing must precede waitpid, since the child exits only on end of file. Once it is reaped, its
// descriptor and lock are gone; the -1 values make repeated calls harmless.
void ForeignHolder::Release() {
  if (release_ >= 0) close(release_);
  release_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Groups go first, because giving up the user id also gives up the right to change them. All three
// ids change, so the process cannot switch back.
bool BecomeNobody() {
  constexpr uid_t kNobody = 65534;
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

OpenWatch::OpenWatch(const std::vector<std::string>& nodePaths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("inotify_init1");
  for (const std::string& path : nodePaths) {
    if (inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      close(fd_);
      throw std::runtime_error("inotify_add_watch " + path);
    }
  }
}

OpenWatch::~OpenWatch() { close(fd_); }

// Reading consumes the events, so each call counts those since the last; the non-blocking read
// fails once none are left.
int OpenWatch::Opens() {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return opens;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      // Records vary in length: len bytes of name follow the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace kep::test
