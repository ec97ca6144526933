/*
 * Rewrites line ends in a byte stream, one flag carrying over between calls.
 */
#include "line_end_map.h"

#include "cli.h"

namespace kepcom {

LineEndTarget ParseLineEndTarget(std::string_view Option, const std::string& Text) {
  // The choices follow the enumerators' order, as the result is cast.
  return static_cast<LineEndTarget>(ParseChoice(Option, Text, {"none", "cr", "lf", "crlf"}));
}

std::string LineEndMap::Map(std::string_view Bytes) {
  if (target_ == LineEndTarget::Keep) return std::string(Bytes);
  static constexpr std::string_view kLineEnds[] = {"", "\r", "\n", "\r\n"};
  const std::string_view lineEnd = kLineEnds[static_cast<int>(target_)];
  std::string mapped;
  mapped.reserve(Bytes.size());
  for (const char c : Bytes) {
    // With target Lf, "a\r\nb" gives "a\nb": the CR emits the line end, the LF is dropped.
    const bool secondHalf = afterCr_ && c == '\n';
    afterCr_ = c == '\r';
    if (secondHalf) continue;
    if (c == '\r' || c == '\n') {
      mapped += lineEnd;
    } else {
      mapped += c;
    }
  }
  return mapped;
}

}  // namespace kepcom
