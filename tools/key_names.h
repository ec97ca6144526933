// The control keys of kepcom term, by name: "ctrl-t", "C-t" or "^T" on the
// command line, "Ctrl-T" in what the tool shows.
#pragma once

#include <string>
#include <string_view>

namespace kepcom {

// A control key (Ctrl-@ to Ctrl-_, letters in either case); raises
// UsageError naming Option otherwise.
char ParseKey(std::string_view Option, std::string_view Text);
// "Ctrl-T", "Ctrl-]".
std::string KeyName(char Key);

}  // namespace kepcom
