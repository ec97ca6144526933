// Registration of TKepComPort with the designer, and the LineEnd editor.
#include "uKepComportE.h"

#include <cstdint>

#include "KepComPortProperties.h"
#include "kep/resources.h"
#include "palette_bitmap.h"

namespace kep {

// Connects TKepComPort to the designer and translates its LineEnd between stored characters and
// editable text. Reading passes the base class's value through GetLineEnd. Writing runs SetLineEnd
// first, so a refused text throws before the base setter is reached.
void Register() {
  RegisterKepComPortClasses();
  RegisterComponents(u"Kep", {typeid(TKepComPort)});
  RegisterPropertyEditor(typeid(std::string), typeid(TKepComPort), "LineEnd",
                         TPropertyEditorClass::Of<TKepComPortLineEndProperty>());
  RegisterResourceData(u"TKEPCOMPORT", KepComPortPaletteBitmap());
}

std::u16string TKepComPortLineEndProperty::GetValue() {
  return GetLineEnd(TStringProperty::GetValue());
}

void TKepComPortLineEndProperty::SetValue(const std::u16string& Value) {
  TStringProperty::SetValue(SetLineEnd(Value));
}

std::u16string TKepComPortLineEndProperty::GetLineEnd(const std::u16string& Value) {
  std::u16string text;
  for (char16_t c : Value) text += u"#" + IntToStr(c);
  return text;
}

std::u16string TKepComPortLineEndProperty::SetLineEnd(const std::u16string& Value) {
  // Only the presence of a "#" is tested here: "x#13" passes and gives an empty result, while
  // empty text is refused.
  if (Value.find(u'#') == std::u16string::npos) throw EKepComPort(u"Invalid value");
  std::u16string result;
  size_t i = 0;
  while (i < Value.size() && Value[i] == u'#') {
    ++i;
    // For "#65549" the last digit brings 6554 to 65549, which wraps to 13 and is accepted; "#256"
    // does not wrap and is refused.
    uint16_t code = 0;  // wraps modulo 65536
    for (; i < Value.size() && Value[i] >= u'0' && Value[i] <= u'9'; ++i)
      code = static_cast<uint16_t>(code * 10 + (Value[i] - u'0'));
    // LineEnd holds bytes: a larger code would have to be truncated.
    if (code > 0xFF) throw EKepComPort(u"Invalid value");
    result.push_back(static_cast<char16_t>(code));
  }
  return result;
}

}  // namespace kep
