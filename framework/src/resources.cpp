// The table of named resources.
#include "kep/resources.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kep {

namespace {

// Keeps a process-wide table of byte spans, found by names that ignore ASCII case, under one
// mutex. Names are copied but bytes are not, so registered data must stay alive as long as anyone
// may read it.
struct Resource {
  std::u16string Name;
  std::span<const uint8_t> Bytes;
};

struct Table {
  std::mutex Lock;
  std::vector<Resource> Resources;
};

Table& Resources() {
  static Table table;
  return table;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

}  // namespace

void RegisterResourceData(std::u16string_view Name, std::span<const uint8_t> Bytes) {
  Table& table = Resources();
  std::lock_guard lock(table.Lock);
  for (Resource& resource : table.Resources) {
    if (SameName(resource.Name, Name)) {
      // The last registration wins; spans handed out earlier still point at the former bytes.
      resource.Bytes = Bytes;
      return;
    }
  }
  table.Resources.push_back({std::u16string(Name), Bytes});
}

std::span<const uint8_t> FindResourceData(std::u16string_view Name) {
  Table& table = Resources();
  std::lock_guard lock(table.Lock);
  for (const Resource& resource : table.Resources)
    if (SameName(resource.Name, Name)) return resource.Bytes;
  // An unknown name gives an empty span, just as a resource of no bytes does.
  return {};
}

}  // namespace kep
