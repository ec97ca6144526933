#include "port_sources.h"

#include <algorithm>
#include <mutex>

namespace kep::os::detail {

namespace {

struct Sources {
  std::mutex mutex;
  std::vector<PortSource*> list;
};

Sources& Registered() {
  // Never destroyed: ports may still be resolved from static destructors.
  static auto* sources = new Sources;
  return *sources;
}

}  // namespace

void RegisterPortSource(PortSource& source) {
  Sources& sources = Registered();
  std::lock_guard lock(sources.mutex);
  if (std::find(sources.list.begin(), sources.list.end(), &source) == sources.list.end())
    sources.list.push_back(&source);
}

std::vector<PortSource*> PortSources() {
  Sources& sources = Registered();
  std::lock_guard lock(sources.mutex);
  return sources.list;
}

PortSource* SourceOwning(const std::string& path) {
  for (PortSource* source : PortSources())
    if (source->Owns(path)) return source;
  return nullptr;
}

}  // namespace kep::os::detail
