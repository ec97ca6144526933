// Made-up system trees for the tty backend's port descriptions: a sysfs
// (KEP_SYSFS) and a /dev with udev's serial links (KEP_DEVFS), both set for
// the fixture's life; and a process of its own that holds a tty the way
// other programs do. POSIX only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kep::test {

class FakeSystem {
 public:
  // Throws std::runtime_error when no directory can be made.
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // Makes the node at nodePath the tty `name` in sysfs: found by its device
  // number (dev/char/M:m), its directory at devices/<devicePath>/tty/<name>,
  // whose device (devices/<devicePath>) is bound to driver. ByName: found by
  // the node's name instead (class/tty/<name>), as older trees have it.
  enum Lookup { ByNumber, ByName };
  void AddTty(const std::string& nodePath, const std::string& name, const std::string& devicePath,
              const std::string& driver, Lookup lookup = ByNumber);
  // An attribute of the tty's own directory (as "type") or of a device.
  void TtyAttribute(const std::string& devicePath, const std::string& name, const std::string& attribute,
                    const std::string& value);
  void DeviceAttribute(const std::string& devicePath, const std::string& attribute, const std::string& value);
  // The device's bus (its subsystem link to bus/<bus>) and driver.
  void Bind(const std::string& devicePath, const std::string& bus, const std::string& driver);
  // /dev/serial/<kind>/<name> leading to nodePath.
  std::string AddSerialLink(const std::string& kind, const std::string& name, const std::string& nodePath);

 private:
  std::filesystem::path root_;
};

// A child process that opens a tty (and holds an exclusive flock on it when
// asked), named `name`, until the holder is destroyed.
class ForeignHolder {
 public:
  // Throws std::runtime_error when the child cannot be started or fails.
  ForeignHolder(const std::string& nodePath, bool flockIt, const std::string& name = "kep-holder");
  ~ForeignHolder();
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  void Release();

  pid_t pid_ = -1;
  int release_ = -1;  // closing it lets the child end
};

// Gives up root for good, becoming the user and group nobody (65534) with
// no other groups: for tests of what a user without permissions sees, run
// in a child process of their own. False when it cannot.
bool BecomeNobody();

// Watches device nodes for opens (inotify IN_OPEN), which anyone's open of
// the node makes, while stat, access and reading links do not.
class OpenWatch {
 public:
  // Throws std::runtime_error when a node cannot be watched.
  explicit OpenWatch(const std::vector<std::string>& nodePaths);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // How many opens were seen since the last call.
  int Opens();

 private:
  int fd_ = -1;
};

}  // namespace kep::test
