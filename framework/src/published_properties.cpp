// The registry of published classes, and property values with their text.
#include <algorithm>
#include <mutex>
#include <optional>

#include "identifiers.h"
#include "kep/forms.h"

namespace kep {

namespace {

// Keeps the process-wide list of published classes and turns property values into text and back. A
// value is an int64_t for ordinal kinds or a UTF-16 string for string kinds. Text is parsed by
// kind, then checked against the property's bounds, and only then handed to its setter; the way
// out runs from getter through the same check to text. The list holds pointers, not copies, so a
// registered description must outlive every lookup, and one mutex guards it.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// Built on the first call, so static initialisers in other files may register classes in any
// order. Callers hold RegistryLock() while they touch the vector.
std::vector<const TPublishedClass*>& Registry() {
  static std::vector<const TPublishedClass*> classes;
  return classes;
}

// Being noreturn, it lets a parser such as ParseBoolean end on a failure without a return value.
[[noreturn]] void Fail(const TPublishedProperty& Property, std::string_view Problem) {
  throw EPropertyError(Property.Name + ": " + std::string(Problem));
}

std::string Quoted(std::u16string_view Text) { return "'" + ToUtf8(Text) + "'"; }

std::string JoinNames(const std::vector<std::string>& Names, std::string_view Separator) {
  std::string joined;
  for (const std::string& name : Names) {
    if (!joined.empty()) joined += Separator;
    joined += name;
  }
  return joined;
}

bool IsOrdinal(TPropertyKind Kind) {
  return Kind != TPropertyKind::String && Kind != TPropertyKind::AnsiString &&
         Kind != TPropertyKind::Class;
}

std::u16string_view Trim(std::u16string_view Text) {
  while (!Text.empty() && (Text.front() == u' ' || Text.front() == u'\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == u' ' || Text.back() == u'\t')) Text.remove_suffix(1);
  return Text;
}

// Text that is pure ASCII, as names and numbers are; nullopt otherwise.
std::optional<std::string> AsciiOf(std::u16string_view Text) {
  std::string ascii;
  for (char16_t c : Text) {
    // The cast below would cut U+0141 down to 0x41, 'A', and let a foreign letter match a name.
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

// The ordinal whose name is Name (any case), or -1.
int64_t OrdinalOf(const TPublishedProperty& Property, std::string_view Name) {
  // The position in Names is the ordinal, so reordering Names changes what stored numbers mean.
  for (size_t i = 0; i < Property.Names.size(); ++i)
    if (names::SameText(Property.Names[i], Name)) return static_cast<int64_t>(i);
  return -1;
}

// A decimal number with an optional sign. Magnitudes beyond any property's
// range saturate, so that they fail the range check rather than wrap.
std::optional<int64_t> ParseDecimal(std::string_view Text) {
  bool negative = false;
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
    negative = Text[0] == '-';
    Text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text.
  if (Text.empty()) return std::nullopt;
  // 2^40 lies above the uint32_t maximum, the largest bound SetKindRange gives a number, and ten
  // times it plus nine still fits an int64_t.
  constexpr int64_t kSaturated = int64_t{1} << 40;
  int64_t magnitude = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = std::min(kSaturated, magnitude * 10 + (c - '0'));
  }
  return negative ? -magnitude : magnitude;
}

std::string RangeOf(const TPublishedProperty& Property) {
  return "(" + std::to_string(Property.MinValue) + " to " + std::to_string(Property.MaxValue) + ")";
}

int64_t ParseNumber(const TPublishedProperty& Property, std::u16string_view Text) {
  const auto ascii = AsciiOf(Text);
  const auto number = ascii ? ParseDecimal(*ascii) : std::nullopt;
  if (!number) Fail(Property, Quoted(Text) + " is not an integer");
  // The message quotes the text, not the number, which may have been saturated.
  if (*number < Property.MinValue || *number > Property.MaxValue)
    Fail(Property, Quoted(Text) + " is out of range " + RangeOf(Property));
  return *number;
}

int64_t ParseBoolean(const TPublishedProperty& Property, std::u16string_view Text) {
  const auto ascii = AsciiOf(Text);
  if (ascii && names::SameText(*ascii, "False")) return 0;
  if (ascii && names::SameText(*ascii, "True")) return 1;
  Fail(Property, Quoted(Text) + " is not a Boolean (False or True)");
}

int64_t ParseName(const TPublishedProperty& Property, std::u16string_view Text) {
  const auto ascii = AsciiOf(Text);
  const int64_t ordinal = ascii ? OrdinalOf(Property, *ascii) : -1;
  if (ordinal < 0) Fail(Property, Quoted(Text) + " is not one of " + JoinNames(Property.Names, ", "));
  return ordinal;
}

// "[name, name]"; "[]" is the empty set.
int64_t ParseSet(const TPublishedProperty& Property, std::u16string_view Text) {
  // The size test comes first, because front() and back() need a non-empty text.
  if (Text.size() < 2 || Text.front() != u'[' || Text.back() != u']')
    Fail(Property, Quoted(Text) + " is not a set ([element, ...])");
  std::u16string_view elements = Trim(Text.substr(1, Text.size() - 2));
  int64_t bits = 0;
  while (!elements.empty()) {
    const size_t comma = elements.find(u',');
    const std::u16string_view element = Trim(elements.substr(0, comma));
    // With names A, B, C the text "[C, a]" gives 4 | 1 = 5. Order does not matter, and a repeated
    // name just sets its bit again.
    bits |= int64_t{1} << ParseName(Property, element);
    if (comma == std::u16string_view::npos) break;
    elements.remove_prefix(comma + 1);
    // Without this test a trailing comma, as in "[A,]", would end the loop quietly and be
    // accepted.
    if (Trim(elements).empty()) Fail(Property, Quoted(Text) + " is not a set ([element, ...])");
  }
  return bits;
}

}  // namespace

// ---- descriptions ------------------------------------------------------------

namespace forms_detail {

// Names must be filled in before this runs, since enumerations and sets take their upper bound
// from its size. Only Integer sets MinValue; the other kinds leave it as it was.
void SetKindRange(TPublishedProperty& Property) {
  switch (Property.Kind) {
    case TPropertyKind::Integer:
      Property.MinValue = std::numeric_limits<int32_t>::min();
      Property.MaxValue = std::numeric_limits<int32_t>::max();
      break;
    case TPropertyKind::Cardinal:
      Property.MaxValue = std::numeric_limits<uint32_t>::max();
      break;
    case TPropertyKind::Byte:
      Property.MaxValue = 255;
      break;
    case TPropertyKind::Boolean:
      Property.MaxValue = 1;
      break;
    case TPropertyKind::Enumeration:
      // Three names give a maximum of 2, the last valid index into Names.
      Property.MaxValue = static_cast<int64_t>(Property.Names.size()) - 1;
      break;
    case TPropertyKind::Set:
      // Every mask below 2^n is a subset of the n elements.
      Property.MaxValue = (int64_t{1} << Property.Names.size()) - 1;
      break;
    case TPropertyKind::String:
    case TPropertyKind::AnsiString:
    case TPropertyKind::Class:
      break;
  }
}

}  // namespace forms_detail

// Replaces the bounds from SetKindRange, so it has to come after that call or be overwritten. It
// works on an expiring object and returns a new one by move.
TPublishedProperty TPublishedProperty::Limited(int64_t Min, int64_t Max) && {
  MinValue = Min;
  MaxValue = Max;
  return std::move(*this);
}

// The result points into Properties and lasts only as long as that element stays in place.
const TPublishedProperty* TPublishedClass::FindProperty(std::string_view PropertyName) const {
  for (const TPublishedProperty& property : Properties)
    if (names::SameText(property.Name, PropertyName)) return &property;
  return nullptr;
}

void RegisterPublishedClass(const TPublishedClass& Class) {
  std::lock_guard lock(RegistryLock());
  for (const TPublishedClass* known : Registry()) {
    // Registering the same description again does nothing; a different one with a known type or
    // name is an error, as lookups by either must have one answer.
    if (known == &Class) return;
    if (known->Type == Class.Type || names::SameText(known->Name, Class.Name))
      throw EPropertyError("class " + Class.Name + " is registered already");
  }
  Registry().push_back(&Class);
}

const TPublishedClass* FindPublishedClass(std::type_index Type) {
  std::lock_guard lock(RegistryLock());
  for (const TPublishedClass* known : Registry())
    if (known->Type == Type) return known;
  return nullptr;
}

const TPublishedClass* FindPublishedClass(std::string_view Name) {
  std::lock_guard lock(RegistryLock());
  for (const TPublishedClass* known : Registry())
    if (names::SameText(known->Name, Name)) return known;
  return nullptr;
}

const TPublishedClass& PublishedClassOf(const TObject& Instance) {
  // The match is on the exact type: a class derived from a registered one is not found through its
  // base.
  if (const TPublishedClass* found = FindPublishedClass(typeid(Instance))) return *found;
  throw EPropertyError(std::string("class ") + typeid(Instance).name() +
                       " has no published properties registered (RegisterPublishedClass)");
}

// ---- values ------------------------------------------------------------------

void CheckPropertyValue(const TPublishedProperty& Property, const TPropertyValue& Value) {
  if (Property.Kind == TPropertyKind::Class) Fail(Property, "a nested object has no value of its own");
  if (IsOrdinal(Property.Kind)) {
    const int64_t* number = std::get_if<int64_t>(&Value);
    if (!number) Fail(Property, "a string was given for an ordinal property");
    if (*number < Property.MinValue || *number > Property.MaxValue)
      Fail(Property, std::to_string(*number) + " is out of range " + RangeOf(Property));
    return;
  }
  const std::u16string* text = std::get_if<std::u16string>(&Value);
  if (!text) Fail(Property, "a number was given for a string property");
  // Length counts UTF-16 units, so a character outside the BMP counts twice.
  if (text->size() > kMaxPropertyString)
    Fail(Property, "longer than " + std::to_string(kMaxPropertyString) + " characters");
  if (Property.Kind == TPropertyKind::AnsiString) {
    // A euro sign, U+20AC, is refused here as character #8364.
    for (char16_t c : *text)
      if (c > 0xFF) Fail(Property, "character #" + std::to_string(c) + " does not fit in a byte");
  }
}

std::u16string PropertyValueToText(const TPublishedProperty& Property, const TPropertyValue& Value) {
  // Checking first keeps the index into Names below within bounds.
  CheckPropertyValue(Property, Value);
  if (const std::u16string* text = std::get_if<std::u16string>(&Value)) return *text;
  const int64_t number = std::get<int64_t>(Value);
  switch (Property.Kind) {
    case TPropertyKind::Boolean:
      return number != 0 ? u"True" : u"False";
    case TPropertyKind::Enumeration:
      return FromUtf8(Property.Names[static_cast<size_t>(number)]);
    // Elements come out in the order of Names: 5 with names A, B, C gives "[A, C]", however the
    // set was first written.
    case TPropertyKind::Set: {
      std::vector<std::string> members;
      for (size_t i = 0; i < Property.Names.size(); ++i)
        if ((number >> i) & 1) members.push_back(Property.Names[i]);
      return FromUtf8("[" + JoinNames(members, ", ") + "]");
    }
    default:
      return IntToStr(number);
  }
}

TPropertyValue PropertyValueFromText(const TPublishedProperty& Property, std::u16string_view Text) {
  TPropertyValue value;
  switch (Property.Kind) {
    case TPropertyKind::Integer:
    case TPropertyKind::Cardinal:
    case TPropertyKind::Byte:
      value = ParseNumber(Property, Trim(Text));
      break;
    case TPropertyKind::Boolean:
      value = ParseBoolean(Property, Trim(Text));
      break;
    case TPropertyKind::Enumeration:
      value = ParseName(Property, Trim(Text));
      break;
    case TPropertyKind::Set:
      value = ParseSet(Property, Trim(Text));
      break;
    case TPropertyKind::String:
    case TPropertyKind::AnsiString:
    case TPropertyKind::Class:
      // String text is not trimmed, since blanks belong to the value. Text for a Class property
      // gets this far only to be refused by the check below.
      value = std::u16string(Text);
      break;
  }
  // For strings this is the only check; for numbers it repeats the range test.
  CheckPropertyValue(Property, value);
  return value;
}

TPropertyValue GetPropertyValue(const TObject& Instance, const TPublishedProperty& Property) {
  if (Property.Kind == TPropertyKind::Class) Fail(Property, "a nested object has no value of its own");
  return Property.Get(Instance);
}

void SetPropertyValue(TObject& Instance, const TPublishedProperty& Property,
                      const TPropertyValue& Value) {
  CheckPropertyValue(Property, Value);
  Property.Set(Instance, Value);
}

// A getter's value is checked too, so one outside the property's bounds throws instead of being
// written.
std::u16string GetPropertyText(const TObject& Instance, const TPublishedProperty& Property) {
  return PropertyValueToText(Property, GetPropertyValue(Instance, Property));
}

void SetPropertyText(TObject& Instance, const TPublishedProperty& Property, std::u16string_view Text) {
  // Parsing and checking finish before Set is called, so refused text never reaches the instance.
  Property.Set(Instance, PropertyValueFromText(Property, Text));
}

}  // namespace kep
