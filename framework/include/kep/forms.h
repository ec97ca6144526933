// Published properties and the framework's text form format.
//
// A class publishes its settings by registering a TPublishedClass: its name
// and, in declaration order, one TPublishedProperty per published property
// with a typed getter and setter. Form files, property editors (kep/designintf.h)
// and tools read and write settings only through these descriptions.
//
// The text form of one component:
//
//   object KepComPort1: TKepComPort
//     Baudrate = 9600
//     FlowCtrl.RxDsrSensivity = False
//     LineEnd = #13#10
//     Parity = ptNone
//     PortOptions = [EventCtsDsr, EventError]
//     Version = '1.17'
//   end
//
// Numbers are decimal; Booleans are False or True; enumeration values and set
// elements are their names; strings are quoted text ('' for a quote) and #n
// groups for single characters, concatenated ('abc'#13#10'def'). Names and
// keywords compare case-insensitively. The properties of a nested object
// (kind Class) are written with the property's name as a prefix.
//
// The run-time unit registers TKepComPort and TFlowCtrl with
// RegisterKepComPortClasses() (KepComPortProperties.h).
//
// Thread safety: the class registry may be used from any thread; an instance
// is read and written on the thread that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include "kep/classes.h"
#include "kep/export.h"
#include "kep/sysutils.h"

namespace kep {

// A value that a property cannot hold, or a property that does not exist.
class KEP_API EPropertyError : public Exception {
 public:
  using Exception::Exception;
};

// A form text that cannot be read; the message names the line ("line 7: ...").
class KEP_API EReadError : public Exception {
 public:
  using Exception::Exception;
};

// A form that cannot be written, or a form file that cannot be stored.
class KEP_API EWriteError : public Exception {
 public:
  using Exception::Exception;
};

enum class TPropertyKind {
  Integer,      // signed 32-bit
  Cardinal,     // unsigned 32-bit
  Byte,         // unsigned 8-bit
  Boolean,
  Enumeration,  // one of Names, by ordinal
  Set,          // a subset of Names, bit n for the element of ordinal n
  String,       // UTF-16
  AnsiString,   // 8-bit bytes
  Class,        // a nested object with published properties of its own
};

// The value of a property that is not of kind Class: an ordinal kind as a
// number (a Boolean 0 or 1, a set its bit mask), a string as UTF-16 (an
// AnsiString one character, code 0 to 255, per byte).
using TPropertyValue = std::variant<int64_t, std::u16string>;

// Longest string value a form or an editor accepts, in characters.
inline constexpr size_t kMaxPropertyString = 64 * 1024;
// Largest form text that ReadComponentFromText accepts, in bytes.
inline constexpr size_t kMaxFormText = 1024 * 1024;

struct TPublishedClass;

struct KEP_API TPublishedProperty {
  std::string Name;
  TPropertyKind Kind = TPropertyKind::Integer;
  // The C++ type of the property's value; property editors are registered by it.
  std::type_index ValueType = typeid(void);
  // Enumeration values or set elements, by ordinal.
  std::vector<std::string> Names;
  // Ordinal kinds: the accepted range (the kind's own range unless narrowed).
  int64_t MinValue = 0;
  int64_t MaxValue = 0;
  // Not for kind Class. Get and Set receive an instance of the owning class.
  std::function<TPropertyValue(const TObject&)> Get;
  std::function<void(TObject&, const TPropertyValue&)> Set;
  // Kind Class only: the nested object (may be null) and its description.
  std::function<TObject*(const TObject&)> GetObject;
  const TPublishedClass* NestedClass = nullptr;

  // The same property accepting only Min..Max, for setters that refuse
  // values their type could hold.
  TPublishedProperty Limited(int64_t Min, int64_t Max) &&;
};

struct KEP_API TPublishedClass {
  std::string Name;
  std::type_index Type = typeid(void);
  std::vector<TPublishedProperty> Properties;  // declaration order

  // The property called Name (any case), or null.
  const TPublishedProperty* FindProperty(std::string_view PropertyName) const;
};

// Makes a class known by its type and its name. The description is not
// copied: it must outlive every use (a static object). Registering the same
// description again does nothing; another one for the same type or name
// raises EPropertyError.
KEP_API void RegisterPublishedClass(const TPublishedClass& Class);
KEP_API const TPublishedClass* FindPublishedClass(std::type_index Type);
KEP_API const TPublishedClass* FindPublishedClass(std::string_view Name);
// The description of Instance's own class; raises EPropertyError when none is registered.
KEP_API const TPublishedClass& PublishedClassOf(const TObject& Instance);

// ---- values and their text -----------------------------------------------

// Raises EPropertyError ("Name: ...") when Value is not one of Property's values.
KEP_API void CheckPropertyValue(const TPublishedProperty& Property, const TPropertyValue& Value);
// A value as a designer shows it: 9600, True, ptNone, [EventCtsDsr, EventError],
// a string as itself (an AnsiString one character per byte).
KEP_API std::u16string PropertyValueToText(const TPublishedProperty& Property,
                                           const TPropertyValue& Value);
// The reverse of PropertyValueToText, checked; raises EPropertyError.
KEP_API TPropertyValue PropertyValueFromText(const TPublishedProperty& Property,
                                             std::u16string_view Text);

// Reads or writes one property of Instance (not of kind Class).
KEP_API TPropertyValue GetPropertyValue(const TObject& Instance,
                                        const TPublishedProperty& Property);
KEP_API void SetPropertyValue(TObject& Instance, const TPublishedProperty& Property,
                              const TPropertyValue& Value);
KEP_API std::u16string GetPropertyText(const TObject& Instance, const TPublishedProperty& Property);
KEP_API void SetPropertyText(TObject& Instance, const TPublishedProperty& Property,
                             std::u16string_view Text);

// ---- form text and files ---------------------------------------------------

// Every published property of Component in declaration order, nested objects'
// properties included. Events are code, not settings, and are not stored.
// Raises EPropertyError when the class is not registered or the component's
// name is not an identifier.
KEP_API std::string WriteComponentToText(const TComponent* Component);
// Reads a form text written for Component's class: the whole text is parsed
// and every value checked first, then the values are applied through the
// setters in the order of the text, and the component takes the text's name.
// A text that cannot be read raises EReadError naming the line and leaves the
// component as it was.
KEP_API void ReadComponentFromText(TComponent* Component, std::string_view Text);

// Writes the form text to a file, replaced as a whole through a file beside
// it, or in place where none can be made there; raises EWriteError with the
// error of the file named.
KEP_API void SaveComponentToFile(const TComponent* Component, const std::string& Path);
// Reads a form file (at most kMaxFormText bytes); raises EReadError.
KEP_API void LoadComponentFromFile(TComponent* Component, const std::string& Path);

// ---- building descriptions -------------------------------------------------

namespace forms_detail {

template <class T>
struct IsSet : std::false_type {};
template <class E>
struct IsSet<TSet<E>> : std::true_type {};

template <class T>
constexpr TPropertyKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return TPropertyKind::Boolean;
  else if constexpr (std::is_same_v<T, uint8_t>) return TPropertyKind::Byte;
  else if constexpr (std::is_same_v<T, int32_t>) return TPropertyKind::Integer;
  else if constexpr (std::is_same_v<T, uint32_t>) return TPropertyKind::Cardinal;
  else if constexpr (std::is_enum_v<T>) return TPropertyKind::Enumeration;
  else if constexpr (IsSet<T>::value) return TPropertyKind::Set;
  else if constexpr (std::is_same_v<T, std::u16string>) return TPropertyKind::String;
  else if constexpr (std::is_same_v<T, std::string>) return TPropertyKind::AnsiString;
  else static_assert(!sizeof(T), "no published property kind for this type");
}

template <class T>
TPropertyValue ToValue(const T& Value) {
  if constexpr (IsSet<T>::value) return static_cast<int64_t>(Value.Bits());
  else if constexpr (std::is_same_v<T, std::u16string>) return Value;
  else if constexpr (std::is_same_v<T, std::string>) {
    std::u16string text;
    for (char c : Value) text.push_back(static_cast<unsigned char>(c));
    return text;
  } else return static_cast<int64_t>(Value);
}

// Value has passed CheckPropertyValue, so every conversion here is exact.
template <class T>
T FromValue(const TPropertyValue& Value) {
  if constexpr (IsSet<T>::value) return T::FromBits(static_cast<uint32_t>(std::get<int64_t>(Value)));
  else if constexpr (std::is_same_v<T, std::u16string>) return std::get<std::u16string>(Value);
  else if constexpr (std::is_same_v<T, std::string>) {
    std::string bytes;
    for (char16_t c : std::get<std::u16string>(Value)) bytes.push_back(static_cast<char>(c));
    return bytes;
  } else if constexpr (std::is_same_v<T, bool>) return std::get<int64_t>(Value) != 0;
  else return static_cast<T>(std::get<int64_t>(Value));
}

// The instance a description was handed, as its class; EPropertyError otherwise.
template <class C>
C& Cast(TObject& Instance) {
  if (auto* object = dynamic_cast<C*>(&Instance)) return *object;
  throw EPropertyError("property applied to an instance of another class");
}
template <class C>
const C& Cast(const TObject& Instance) {
  if (auto* object = dynamic_cast<const C*>(&Instance)) return *object;
  throw EPropertyError("property applied to an instance of another class");
}

KEP_API void SetKindRange(TPublishedProperty& Property);

}  // namespace forms_detail

// A published property read with Getter and written with Setter, members of C;
// the kind follows from the value type. Enumerations and sets pass their
// names, by ordinal.
template <class C, class Getter, class Setter>
TPublishedProperty PublishedProperty(std::string Name, Getter Get, Setter Set,
                                     std::vector<std::string> Names = {}) {
  using T = std::decay_t<std::invoke_result_t<Getter, const C&>>;
  TPublishedProperty property;
  property.Name = std::move(Name);
  property.Kind = forms_detail::KindOf<T>();
  property.ValueType = typeid(T);
  property.Names = std::move(Names);
  forms_detail::SetKindRange(property);
  property.Get = [Get](const TObject& Instance) {
    return forms_detail::ToValue<T>(std::invoke(Get, forms_detail::Cast<C>(Instance)));
  };
  property.Set = [Set](TObject& Instance, const TPropertyValue& Value) {
    std::invoke(Set, forms_detail::Cast<C>(Instance), forms_detail::FromValue<T>(Value));
  };
  return property;
}

// A nested object of C, described by Nested.
template <class C, class Getter>
TPublishedProperty PublishedObject(std::string Name, Getter Get, const TPublishedClass& Nested) {
  TPublishedProperty property;
  property.Name = std::move(Name);
  property.Kind = TPropertyKind::Class;
  property.ValueType = Nested.Type;
  property.GetObject = [Get](const TObject& Instance) -> TObject* {
    return std::invoke(Get, forms_detail::Cast<C>(Instance));
  };
  property.NestedClass = &Nested;
  return property;
}

}  // namespace kep
