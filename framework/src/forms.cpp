// The framework's text form format: writing a component's published
// properties and reading them back.
#include <algorithm>
#include <exception>
#include <optional>

#include "identifiers.h"
#include "kep/forms.h"

namespace kep {

namespace {

// ---- writing -----------------------------------------------------------------

// Printable ASCII goes between quotes, every other character is a #n group.
std::string StringLiteral(std::u16string_view Text) {
  std::string literal;
  bool quoted = false;
  for (char16_t c : Text) {
    const bool printable = c >= 0x20 && c < 0x7F;
    if (printable != quoted) {
      literal += '\'';
      quoted = printable;
    }
    if (!printable) literal += "#" + std::to_string(c);
    else if (c == u'\'') literal += "''";
    else literal += static_cast<char>(c);
  }
  if (quoted) literal += '\'';
  return literal.empty() ? "''" : literal;
}

std::string ValueLiteral(const TPublishedProperty& Property, const TPropertyValue& Value) {
  if (const std::u16string* text = std::get_if<std::u16string>(&Value)) return StringLiteral(*text);
  return ToUtf8(PropertyValueToText(Property, Value));
}

void WriteProperties(std::string& Out, const TObject& Instance, const TPublishedClass& Class,
                     const std::string& Prefix) {
  for (const TPublishedProperty& property : Class.Properties) {
    if (property.Kind == TPropertyKind::Class) {
      if (const TObject* nested = property.GetObject(Instance))
        WriteProperties(Out, *nested, *property.NestedClass, Prefix + property.Name + ".");
      continue;
    }
    Out += "  " + Prefix + property.Name + " = " +
           ValueLiteral(property, GetPropertyValue(Instance, property)) + "\n";
  }
}

// ---- reading -----------------------------------------------------------------

[[noreturn]] void FailAt(size_t Line, std::string_view Problem) {
  throw EReadError("line " + std::to_string(Line) + ": " + std::string(Problem));
}

// One line of the text, consumed from the left.
class LineScanner {
 public:
  LineScanner(std::string_view Text, size_t Number) : rest_(Text), number_(Number) {}

  size_t Number() const { return number_; }
  [[noreturn]] void Fail(std::string_view Problem) const { FailAt(number_, Problem); }

  void SkipBlanks() {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t')) rest_.remove_prefix(1);
  }
  bool AtEnd() {
    SkipBlanks();
    return rest_.empty();
  }
  bool Consume(char c) {
    SkipBlanks();
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // The next identifier, or empty when none starts here.
  std::string_view Identifier() {
    SkipBlanks();
    size_t length = 0;
    if (!rest_.empty() && names::IsIdentStart(rest_[0]))
      while (length < rest_.size() && names::IsIdentChar(rest_[length])) ++length;
    const std::string_view word = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return word;
  }
  std::string_view ExpectIdentifier(std::string_view What) {
    const std::string_view word = Identifier();
    if (word.empty()) Fail(std::string(What) + " expected" + Found());
    return word;
  }
  // What stands at the current position, for messages.
  std::string Found() {
    SkipBlanks();
    if (rest_.empty()) return ", found the end of the line";
    return ", found '" + std::string(rest_.substr(0, std::min<size_t>(rest_.size(), 20))) + "'";
  }
  void ExpectEnd() {
    if (!AtEnd()) Fail("unexpected text" + Found());
  }
  std::string_view Rest() {
    SkipBlanks();
    std::string_view rest = rest_;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return rest;
  }
  bool StartsString() {
    SkipBlanks();
    return !rest_.empty() && (rest_.front() == '\'' || rest_.front() == '#');
  }

  // Quoted text (UTF-8, '' for a quote) and #n groups, without blanks between.
  std::u16string StringLiteral() {
    std::u16string text;
    while (!rest_.empty() && (rest_.front() == '\'' || rest_.front() == '#')) {
      if (rest_.front() == '\'') text += QuotedText();
      else text.push_back(CharacterCode());
      if (text.size() > kMaxPropertyString)
        Fail("string longer than " + std::to_string(kMaxPropertyString) + " characters");
    }
    return text;
  }

 private:
  std::u16string QuotedText() {
    std::string bytes;
    size_t i = 1;
    for (;; ++i) {
      if (i >= rest_.size()) Fail("unterminated string");
      if (rest_[i] != '\'') {
        bytes += rest_[i];
      } else if (i + 1 < rest_.size() && rest_[i + 1] == '\'') {
        bytes += '\'';
        ++i;
      } else {
        break;
      }
    }
    rest_.remove_prefix(i + 1);
    std::u16string text = FromUtf8(bytes);
    if (ToUtf8(text) != bytes) Fail("string is not valid UTF-8");
    return text;
  }

  char16_t CharacterCode() {
    size_t i = 1;
    uint32_t code = 0;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
      code = std::min<uint32_t>(code * 10 + static_cast<uint32_t>(rest_[i] - '0'), 0x10000);
      ++i;
    }
    if (i == 1) Fail("digits expected after '#'");
    if (code > 0xFFFF) Fail("character code #" + std::string(rest_.substr(1, i - 1)) + " is out of range");
    rest_.remove_prefix(i);
    return static_cast<char16_t>(code);
  }

  std::string_view rest_;
  size_t number_;
};

// One "Name = value" line, parsed and checked.
struct Assignment {
  size_t Line;
  TObject* Target;
  const TPublishedProperty* Property;
  std::string Path;
  TPropertyValue Value;
};

std::vector<std::string_view> SplitLines(std::string_view Text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t newline = Text.find('\n');
    std::string_view line = Text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    Text.remove_prefix(newline + 1);
  }
  return lines;
}

bool IsKeyword(std::string_view Word) {
  return names::SameText(Word, "object") || names::SameText(Word, "inherited") ||
         names::SameText(Word, "inline");
}

// The header line: "object Name: Class" or "object Class".
std::optional<std::string> ReadHeader(LineScanner& Scanner, const TPublishedClass& Class) {
  const std::string_view keyword = Scanner.Identifier();
  if (!names::SameText(keyword, "object"))
    Scanner.Fail("'object' expected" +
                 (keyword.empty() ? Scanner.Found() : ", found '" + std::string(keyword) + "'"));
  std::string_view className = Scanner.ExpectIdentifier("a component name or class name");
  std::optional<std::string> name;
  if (Scanner.Consume(':')) {
    name = std::string(className);
    className = Scanner.ExpectIdentifier("a class name");
  }
  Scanner.ExpectEnd();
  if (!names::SameText(className, Class.Name))
    Scanner.Fail("the form is for class " + std::string(className) + ", not " + Class.Name);
  return name;
}

// The value after "=", checked against the property's type.
TPropertyValue ReadValue(LineScanner& Scanner, const TPublishedProperty& Property,
                         const std::string& Path) {
  const bool quoted = Scanner.StartsString();
  if (!quoted && (Property.Kind == TPropertyKind::String || Property.Kind == TPropertyKind::AnsiString))
    Scanner.Fail(Path + ": a string ('text' or #n groups) expected" + Scanner.Found());
  TPropertyValue value;
  if (quoted) {
    value = Scanner.StringLiteral();
    Scanner.ExpectEnd();
  }
  try {
    if (!quoted) value = PropertyValueFromText(Property, FromUtf8(Scanner.Rest()));
    CheckPropertyValue(Property, value);
  } catch (const EPropertyError& error) {
    // The message names the property; a nested one is named by its path.
    std::string message = error.what();
    if (message.starts_with(Property.Name + ": ")) message = Path + message.substr(Property.Name.size());
    Scanner.Fail(message);
  }
  return value;
}

Assignment ReadAssignment(LineScanner& Scanner, TObject& Instance, const TPublishedClass& Class,
                          std::string_view FirstName) {
  TObject* target = &Instance;
  const TPublishedClass* owner = &Class;
  std::string path;
  std::string_view name = FirstName;
  while (true) {
    path += name;
    const TPublishedProperty* property = owner->FindProperty(name);
    if (!property) Scanner.Fail("unknown property '" + path + "'");
    if (!Scanner.Consume('.')) {
      if (property->Kind == TPropertyKind::Class)
        Scanner.Fail("'" + path + "' is an object: give its properties (" + path + ".Name = value)");
      if (!Scanner.Consume('=')) Scanner.Fail("'=' expected after '" + path + "'" + Scanner.Found());
      if (Scanner.AtEnd()) Scanner.Fail("a value expected for '" + path + "'");
      return {Scanner.Number(), target, property, path, ReadValue(Scanner, *property, path)};
    }
    if (property->Kind != TPropertyKind::Class) Scanner.Fail("'" + path + "' has no properties");
    target = property->GetObject(*target);
    if (!target) Scanner.Fail("'" + path + "' holds no object");
    owner = property->NestedClass;
    path += ".";
    name = Scanner.ExpectIdentifier("a property name");
  }
}

// Parses the whole text; nothing of the component changes.
std::vector<Assignment> ParseForm(std::string_view Text, TComponent& Component,
                                  const TPublishedClass& Class, std::optional<std::string>& Name) {
  const std::vector<std::string_view> lines = SplitLines(Text);
  std::vector<Assignment> assignments;
  bool headerSeen = false;
  bool endSeen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    LineScanner scanner(lines[i], i + 1);
    if (scanner.AtEnd()) continue;
    if (endSeen) scanner.Fail("text after the final 'end'");
    if (!headerSeen) {
      Name = ReadHeader(scanner, Class);
      headerSeen = true;
      continue;
    }
    const std::string_view word = scanner.ExpectIdentifier("a property name or 'end'");
    if (names::SameText(word, "end")) {
      scanner.ExpectEnd();
      endSeen = true;
      continue;
    }
    if (IsKeyword(word)) scanner.Fail("nested objects are not supported");
    Assignment assignment = ReadAssignment(scanner, Component, Class, word);
    for (const Assignment& earlier : assignments)
      if (earlier.Property == assignment.Property && earlier.Target == assignment.Target)
        scanner.Fail("'" + assignment.Path + "' is given twice (first on line " +
                     std::to_string(earlier.Line) + ")");
    assignments.push_back(std::move(assignment));
  }
  if (!headerSeen) FailAt(lines.size(), "'object' expected, found the end of the text");
  if (!endSeen) FailAt(lines.size(), "'end' expected, found the end of the text");
  return assignments;
}

// Every published value of an object and its nested objects, to put back
// what a failing setter has left half applied.
struct Snapshot {
  struct Entry {
    TObject* Target;
    const TPublishedProperty* Property;
    TPropertyValue Value;
  };
  std::u16string Name;
  std::vector<Entry> Entries;
};

void TakeSnapshot(Snapshot& Out, TObject& Instance, const TPublishedClass& Class) {
  for (const TPublishedProperty& property : Class.Properties) {
    if (property.Kind != TPropertyKind::Class)
      Out.Entries.push_back({&Instance, &property, GetPropertyValue(Instance, property)});
    else if (TObject* nested = property.GetObject(Instance))
      TakeSnapshot(Out, *nested, *property.NestedClass);
  }
}

void Restore(const Snapshot& Saved, TComponent& Component) {
  Component.SetName(Saved.Name);
  for (const Snapshot::Entry& entry : Saved.Entries) {
    try {
      entry.Property->Set(*entry.Target, entry.Value);
    } catch (...) {
      // Best effort: the value was held before, and the first failure is the one reported.
    }
  }
}

void RequireComponent(const TComponent* Component) {
  if (!Component) throw EPropertyError("no component given");
}

}  // namespace

std::string WriteComponentToText(const TComponent* Component) {
  RequireComponent(Component);
  const TComponent& component = *Component;
  const TPublishedClass& Class = PublishedClassOf(component);
  const std::string name = ToUtf8(component.Name());
  if (!name.empty() && !names::IsIdentifier(name))
    throw EPropertyError("component name '" + name + "' is not an identifier");
  std::string text = "object " + (name.empty() ? "" : name + ": ") + Class.Name + "\n";
  WriteProperties(text, component, Class, "");
  text += "end\n";
  return text;
}

void ReadComponentFromText(TComponent* Component, std::string_view Text) {
  RequireComponent(Component);
  TComponent& component = *Component;
  const TPublishedClass& Class = PublishedClassOf(component);
  if (Text.size() > kMaxFormText) {
    const auto line = std::count(Text.begin(), Text.begin() + kMaxFormText, '\n') + 1;
    FailAt(static_cast<size_t>(line),
           "form text longer than " + std::to_string(kMaxFormText) + " bytes");
  }
  std::optional<std::string> name;
  const std::vector<Assignment> assignments = ParseForm(Text, component, Class, name);

  Snapshot saved{component.Name(), {}};
  TakeSnapshot(saved, component, Class);
  const Assignment* current = nullptr;
  try {
    for (const Assignment& assignment : assignments) {
      current = &assignment;
      assignment.Property->Set(*assignment.Target, assignment.Value);
    }
    if (name) component.SetName(FromUtf8(*name));
  } catch (const std::exception& error) {
    Restore(saved, component);
    const size_t line = current ? current->Line : 1;
    FailAt(line, (current ? current->Path + ": " : std::string()) + error.what());
  }
}

}  // namespace kep
