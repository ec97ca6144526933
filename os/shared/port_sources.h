// Internal: ports that come from somewhere other than the backend, such as
// the simulated devices. A source registers itself here when it first has a
// port; the port table, CreateFileW and the descriptions then ask it about
// the paths it owns, so the shared layer needs to know nothing of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_objects.h"

namespace kep::os::detail {

class PortSource {
 public:
  virtual ~PortSource() = default;
  // The port numbers it has, ascending.
  virtual std::vector<int32_t> Ports() const = 0;
  // The device path of its port n, empty when it has no port n.
  virtual std::string PathOf(int32_t n) const = 0;
  // Whether path names one of its devices (whether that one exists or not).
  virtual bool Owns(const std::string& path) const = 0;
  // The port at path described without opening it; nothing when it is gone.
  virtual std::optional<PortDescription> Describe(const std::string& path) const = 0;
  // Why opening path failed with error, in words; empty for the usual words.
  virtual std::string ExplainOpenError(const std::string& path, DWORD error) const = 0;
  // CreateFileW of one of its paths; null with the last error set.
  virtual std::shared_ptr<SerialDevice> Open(const std::string& path, DWORD access, DWORD flags) = 0;
};

// Registers a source for the rest of the process (it is never unregistered,
// so it must live that long).
void RegisterPortSource(PortSource& source);
// The registered sources, in the order of registration.
std::vector<PortSource*> PortSources();
// The source that owns path, or null: the path is the backend's.
PortSource* SourceOwning(const std::string& path);

}  // namespace kep::os::detail
