// The LineEnd editor's parser against its rules, and the round trips:
// SetLineEnd refuses text without "#" and codes above 255 and otherwise
// returns the characters the leading "#"-groups name; GetLineEnd of any byte
// string parses back to it; the editor bound to a component stores what the
// parser returns and leaves LineEnd alone when it refuses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "uKepComportE.h"

namespace {

using kepfuzz::Require;

// The text: one character per input byte, except that a byte from 0xF0 up
// takes the next two bytes as one UTF-16 code unit.
std::u16string TextOf(const uint8_t* Data, size_t Size) {
  std::u16string text;
  for (size_t i = 0; i < Size; ++i) {
    if (Data[i] >= 0xF0 && i + 2 < Size) {
      text.push_back(static_cast<char16_t>(Data[i + 1] | (Data[i + 2] << 8)));
      i += 2;
    } else {
      text.push_back(Data[i]);
    }
  }
  return text;
}

bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// The rules, written out plainly: nullopt where the editor must refuse.
std::optional<std::u16string> Expected(const std::u16string& Text) {
  if (Text.find(u'#') == std::u16string::npos) return std::nullopt;
  std::u16string result;
  size_t i = 0;
  while (i < Text.size() && Text[i] == u'#') {
    ++i;
    uint32_t code = 0;
    for (; i < Text.size() && IsDigit(Text[i]); ++i) code = (code * 10 + (Text[i] - u'0')) % 65536;
    if (code > 255) return std::nullopt;
    result.push_back(static_cast<char16_t>(code));
  }
  return result;
}

bool IsCanonicalGroups(const std::u16string& Text) {
  for (size_t i = 0; i < Text.size();) {
    if (Text[i++] != u'#' || i == Text.size() || !IsDigit(Text[i])) return false;
    if (Text[i] == u'0' && i + 1 < Text.size() && IsDigit(Text[i + 1])) return false;
    while (i < Text.size() && IsDigit(Text[i])) ++i;
  }
  return true;
}

std::string BytesOf(const std::u16string& Chars) {
  std::string bytes;
  for (char16_t c : Chars) bytes.push_back(static_cast<char>(c));
  return bytes;
}

std::u16string CharsOf(const std::string& Bytes) {
  std::u16string chars;
  for (char b : Bytes) chars.push_back(static_cast<uint8_t>(b));
  return chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kep;
  static const bool registered = (Register(), true);
  (void)registered;

  const std::u16string text = TextOf(Data, Size);
  TKepComPortLineEndProperty parser;
  std::optional<std::u16string> parsed;
  try {
    parsed = parser.SetLineEnd(text);
  } catch (const EKepComPort& e) {
    Require(std::string(e.what()) == "Invalid value", "SetLineEnd refuses with \"Invalid value\"");
  }
  const std::optional<std::u16string> expected = Expected(text);
  Require(parsed.has_value() == expected.has_value(),
          "SetLineEnd refuses exactly what the rules refuse");
  if (parsed) Require(*parsed == *expected, "SetLineEnd returns the characters the groups name");

  // Any byte string shows as canonical groups that parse back to it.
  const std::u16string asBytes = CharsOf(BytesOf(text));
  const std::u16string shown = parser.GetLineEnd(asBytes);
  Require(IsCanonicalGroups(shown), "GetLineEnd writes \"#\" and a decimal code per byte");
  if (!asBytes.empty())
    Require(parser.SetLineEnd(shown) == asBytes, "GetLineEnd parses back");
  else
    Require(shown.empty(), "an empty LineEnd shows as empty text");

  // Through the editor of a component: stored when accepted, kept when refused.
  TKepComPort port(nullptr);
  const std::string before = "\x01\x02";
  port.SetLineEnd(before);
  const std::unique_ptr<TPropertyEditor> editor = CreatePropertyEditor(port, "LineEnd");
  try {
    editor->SetValue(text);
    Require(parsed.has_value(), "the editor stores only what the parser accepts");
    Require(port.LineEnd() == BytesOf(*parsed), "the editor stores the parsed bytes");
  } catch (const EKepComPort&) {
    Require(!parsed.has_value(), "the editor refuses only what the parser refuses");
    Require(port.LineEnd() == before, "a refused text leaves LineEnd as it was");
  }
  Require(editor->GetValue() == parser.GetLineEnd(CharsOf(port.LineEnd())),
          "the editor shows LineEnd in \"#\"-form");
  return 0;
}
