// Where the numbered ports live on this system (kep::os::PortPath). The
// default table, used unless KEP_COM_DEFAULTS=0, is the backend's
// (default_ports.cpp); other sources of ports (the simulated devices) come
// in through port_sources.h.
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kernel_objects.h"
#include "port_sources.h"

extern char** environ;

namespace kep::os {

namespace {

constexpr std::string_view kEnvPrefix = "KEP_COM";

std::string EnvironmentPath(int32_t n) {
  const char* value = std::getenv((std::string(kEnvPrefix) + std::to_string(n)).c_str());
  return value != nullptr ? value : "";
}

bool DefaultsEnabled() {
  const char* value = std::getenv("KEP_COM_DEFAULTS");
  return value == nullptr || std::string_view(value) != "0";
}

class PathTable {
 public:
  std::string Find(int32_t n) const {
    std::lock_guard lock(mutex_);
    const auto it = paths_.find(n);
    return it == paths_.end() ? "" : it->second;
  }
  void Set(int32_t n, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path.empty()) {
      paths_.erase(n);
    } else {
      paths_[n] = path;
    }
  }
  void AddPortsTo(std::set<int32_t>& ports) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : paths_) ports.insert(entry.first);
  }

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::string> paths_;
};

PathTable& SetPaths() {
  // Never destroyed: ports may still be resolved from static destructors.
  static auto* table = new PathTable;
  return *table;
}

}  // namespace

std::string PortPath(int32_t n) {
  if (n < 1) return "";
  if (auto path = EnvironmentPath(n); !path.empty()) return path;
  if (auto path = SetPaths().Find(n); !path.empty()) return path;
  for (const detail::PortSource* source : detail::PortSources())
    if (auto path = source->PathOf(n); !path.empty()) return path;
  return DefaultsEnabled() ? detail::DefaultPortPath(n) : "";
}

void SetPortPath(int32_t n, const std::string& path) {
  if (n < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  SetPaths().Set(n, path);
}

std::vector<int32_t> MappedPorts() {
  std::set<int32_t> ports;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const size_t equals = variable.find('=');
    if (equals == std::string_view::npos || equals + 1 == variable.size()) continue;
    const std::string_view name = variable.substr(0, equals);
    if (!name.starts_with(kEnvPrefix)) continue;
    if (const auto n = detail::ParsePortNumber(name.substr(kEnvPrefix.size()))) ports.insert(*n);
  }
  SetPaths().AddPortsTo(ports);
  for (const detail::PortSource* source : detail::PortSources())
    for (const int32_t n : source->Ports()) ports.insert(n);
  if (DefaultsEnabled()) {
    for (const int32_t n : detail::PresentDefaultPorts()) ports.insert(n);
  }
  return {ports.begin(), ports.end()};
}

namespace detail {

std::optional<int32_t> ParsePortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace detail
}  // namespace kep::os
