// kepcomport design-time unit: puts TKepComPort on the palette page "Kep"
// and edits its LineEnd property as "#"-groups of decimal byte values.
//
// Thread safety: Register may run on any thread; an editor is used on the
// thread that owns its component.
#pragma once

#include <string>

#include "kep/designintf.h"
#include "uKepComport.h"

namespace kep {

// Registers TKepComPort (and its published properties) on the palette page
// "Kep", the LineEnd editor, and the palette bitmap "TKEPCOMPORT"
// (kep/resources.h). Running it again changes nothing.
KEP_API void Register();

// The editor of TKepComPort.LineEnd. Each byte is shown as "#" and its decimal
// value ("#13#10" for CR LF; nothing for an empty LineEnd).
class KEP_API TKepComPortLineEndProperty : public TStringProperty {
 public:
  // LineEnd in "#"-form.
  std::u16string GetValue() override;
  // Parses Value with SetLineEnd and stores the bytes; on an error LineEnd
  // keeps its value.
  void SetValue(const std::u16string& Value) override;

  // Every character of Value as "#" and its decimal code.
  std::u16string GetLineEnd(const std::u16string& Value);
  // The characters that the longest run of "#"-groups at the start of Value
  // names, one per group; digits count modulo 65536 and a "#" without digits
  // is code 0; everything from the first other character on is ignored.
  // Raises EKepComPort "Invalid value" for text without any "#", and for a
  // code above 255, which no byte of LineEnd can hold.
  std::u16string SetLineEnd(const std::u16string& Value);
};

}  // namespace kep
