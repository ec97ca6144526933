#include "kept_sources.h"

#include <algorithm>

namespace kep::os::detail {

namespace {

// Only its own thread touches it: no lock. Few entries (a thread mostly
// waits on one device), so a plain scan.
thread_local std::vector<std::weak_ptr<CaredSource>> tInCare;

}  // namespace

void KeepInCare(const std::shared_ptr<CaredSource>& source) {
  std::erase_if(tInCare, [](const std::weak_ptr<CaredSource>& kept) { return kept.expired(); });
  const bool known = std::any_of(tInCare.begin(), tInCare.end(), [&](const std::weak_ptr<CaredSource>& kept) {
    return !kept.owner_before(source) && !source.owner_before(kept);
  });
  if (!known) tInCare.push_back(source);
}

std::vector<std::shared_ptr<CaredSource>> SourcesInCare() {
  std::vector<std::shared_ptr<CaredSource>> alive;
  alive.reserve(tInCare.size());
  for (const auto& kept : tInCare) {
    if (auto source = kept.lock()) alive.push_back(std::move(source));
  }
  return alive;
}

}  // namespace kep::os::detail
