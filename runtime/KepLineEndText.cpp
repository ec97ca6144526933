/*
 * Turns characters into "#" groups and back; the round trip holds for codes up to 255, except that
 * the empty text written for no characters raises when read back.
 */
#include "KepLineEndText.h"

#include <cstdint>

#include "kep/sysutils.h"
#include "uKepComport.h"

namespace kep {

std::u16string LineEndToText(std::u16string_view Chars) {
  std::u16string text;
  for (char16_t c : Chars) text += u"#" + IntToStr(c);
  return text;
}

std::u16string LineEndFromText(std::u16string_view Text) {
  // A "#" anywhere passes: "x#13" does not raise, but gives an empty result.
  if (Text.find(u'#') == std::u16string_view::npos) throw EKepComPort(u"Invalid value");
  std::u16string result;
  size_t i = 0;
  while (i < Text.size() && Text[i] == u'#') {
    ++i;
    // The wrap precedes the range check, so "#65549" gives 13 while "#300" raises.
    uint16_t code = 0;  // wraps modulo 65536
    for (; i < Text.size() && Text[i] >= u'0' && Text[i] <= u'9'; ++i)
      code = static_cast<uint16_t>(code * 10 + (Text[i] - u'0'));
    // LineEnd holds bytes: a larger code would have to be truncated.
    if (code > 0xFF) throw EKepComPort(u"Invalid value");
    result.push_back(static_cast<char16_t>(code));
  }
  return result;
}

}  // namespace kep
