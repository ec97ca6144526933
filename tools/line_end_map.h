// Line-end translation of kepcom term, one direction each: a CR, an LF or a
// CR LF pair in the stream becomes the chosen line end.
#pragma once

#include <string>
#include <string_view>

namespace kepcom {

enum class LineEndTarget { Keep, Cr, Lf, CrLf };

// For the option parsers: "none", "cr", "lf" or "crlf".
LineEndTarget ParseLineEndTarget(std::string_view Option, const std::string& Text);

class LineEndMap {
 public:
  explicit LineEndMap(LineEndTarget Target) : target_(Target) {}
  // A CR LF pair split between two calls still counts once.
  std::string Map(std::string_view Bytes);

 private:
  LineEndTarget target_;
  bool afterCr_ = false;
};

}  // namespace kepcom
