// Registration of TKepComPort with the designer, and the LineEnd editor.
#include "uKepComportE.h"

#include "KepComPortProperties.h"
#include "KepLineEndText.h"
#include "kep/resources.h"
#include "palette_bitmap.h"

namespace kep {

void Register() {
  // Must come first: RegisterComponents raises EPropertyError for a class whose published
  // properties are not registered.
  RegisterKepComPortClasses();
  RegisterComponents(u"Kep", {typeid(TKepComPort)});
  RegisterPropertyEditor(typeid(std::string), typeid(TKepComPort), "LineEnd",
                         TPropertyEditorClass::Of<TKepComPortLineEndProperty>());
  RegisterResourceData(u"TKEPCOMPORT", KepComPortPaletteBitmap());
}

std::u16string TKepComPortLineEndProperty::GetValue() {
  // The base returns the raw bytes, one character each, so CR LF arrives as two characters and
  // leaves as "#13#10".
  return GetLineEnd(TStringProperty::GetValue());
}

void TKepComPortLineEndProperty::SetValue(const std::u16string& Value) {
  // Parsing finishes before the base setter is called, so an exception from it leaves the stored
  // bytes untouched.
  TStringProperty::SetValue(SetLineEnd(Value));
}

std::u16string TKepComPortLineEndProperty::GetLineEnd(const std::u16string& Value) {
  return LineEndToText(Value);
}

std::u16string TKepComPortLineEndProperty::SetLineEnd(const std::u16string& Value) {
  return LineEndFromText(Value);
}

}  // namespace kep
