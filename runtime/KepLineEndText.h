// LineEnd as text, in the form that the designer's LineEnd editor shows and
// the command-line tool takes: each character as "#" and its decimal code
// ("#13#10" for CR LF).
#pragma once

#include <string>
#include <string_view>

#include "kep/export.h"

namespace kep {

// Every character of Chars as "#" and its decimal code; empty for none.
KEP_API std::u16string LineEndToText(std::u16string_view Chars);

// The characters that the longest run of "#"-groups at the start of Text
// names, one per group; digits count modulo 65536 and a "#" without digits
// is code 0; everything from the first other character on is ignored.
// Raises EKepComPort "Invalid value" for text without any "#", and for a
// code above 255, which no byte of LineEnd can hold.
KEP_API std::u16string LineEndFromText(std::u16string_view Text);

}  // namespace kep
