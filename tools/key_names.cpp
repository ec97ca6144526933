/*
 * Converts between typed key names and control bytes by flipping bit 0x40, so that 'T' (0x54)
 * becomes 0x14 and KeyName turns it back.
 */
#include "key_names.h"

#include "cli.h"

namespace kepcom {

namespace {

constexpr char kControlBit = 0x40;

std::string Lower(std::string_view Text) {
  std::string lower(Text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

char ParseKey(std::string_view Option, std::string_view Text) {
  const std::string lower = Lower(Text);
  std::string_view rest = lower;
  for (const std::string_view prefix : {"ctrl-", "ctrl+", "c-", "^"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // Without a prefix rest still equals lower, so a bare "t" is refused; "ctrl-" alone leaves
  // nothing and is refused too.
  if (rest.size() == 1 && rest != lower) {
    char c = rest[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only '@' (0x40) to '_' (0x5F) map onto 0x00 to 0x1F.
    if (c >= '@' && c <= '_') return static_cast<char>(c ^ kControlBit);
  }
  throw UsageError("--" + std::string(Option) + ": '" + std::string(Text) +
                   "' is not a control key such as ctrl-t, C-t or ^T");
}

std::string KeyName(char Key) { return std::string("Ctrl-") + static_cast<char>(Key ^ kControlBit); }

}  // namespace kepcom
