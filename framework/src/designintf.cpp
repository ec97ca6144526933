// The component palette, the property editor registry and the base editors.
#include "kep/designintf.h"

#include <algorithm>
#include <mutex>

#include "identifiers.h"

namespace kep {

namespace {

struct PalettePage {
  std::u16string Name;
  std::vector<std::type_index> Classes;
};

struct Registry {
  std::mutex Lock;
  std::vector<PalettePage> Pages;
  std::vector<TPropertyEditorRegistration> Editors;
};

Registry& DesignRegistry() {
  static Registry registry;
  return registry;
}

bool IsString(const TPublishedProperty& Property) {
  return Property.Kind == TPropertyKind::String || Property.Kind == TPropertyKind::AnsiString;
}

// How closely a registration fits: -1 not at all, then 0 (type only) to 3
// (class and name).
int Fit(const TPropertyEditorRegistration& Entry, std::type_index ComponentClass,
        const TPublishedProperty& Property) {
  if (Entry.PropertyType != Property.ValueType) return -1;
  const bool anyClass = Entry.ComponentClass == kAnyComponentClass;
  if (!anyClass && Entry.ComponentClass != ComponentClass) return -1;
  const bool anyName = Entry.PropertyName.empty();
  if (!anyName && !names::SameText(Entry.PropertyName, Property.Name)) return -1;
  return (anyClass ? 0 : 2) + (anyName ? 0 : 1);
}

}  // namespace

// ---- editors -------------------------------------------------------------------

void TPropertyEditor::Initialize(TObject* Instance, const TPublishedProperty* Property) {
  FInstance = Instance;
  FProperty = Property;
}

const TPublishedProperty& TPropertyEditor::Property() const {
  if (!FInstance || !FProperty) throw EPropertyError("the property editor is not bound to a property");
  return *FProperty;
}

std::u16string TPropertyEditor::GetValue() { return GetPropertyText(*FInstance, Property()); }

void TPropertyEditor::SetValue(const std::u16string& Value) {
  SetPropertyText(*FInstance, Property(), Value);
}

std::u16string TPropertyEditor::GetStrValue() const {
  const TPropertyValue value = GetPropertyValue(*FInstance, Property());
  const std::u16string* text = std::get_if<std::u16string>(&value);
  if (!text) throw EPropertyError(Property().Name + ": not a string property");
  return *text;
}

void TPropertyEditor::SetStrValue(const std::u16string& Value) {
  if (!IsString(Property())) throw EPropertyError(Property().Name + ": not a string property");
  SetPropertyValue(*FInstance, Property(), Value);
}

std::u16string TStringProperty::GetValue() { return GetStrValue(); }

void TStringProperty::SetValue(const std::u16string& Value) { SetStrValue(Value); }

// ---- registration ----------------------------------------------------------------

void RegisterComponents(const std::u16string& Page, const std::vector<std::type_index>& Classes) {
  for (std::type_index type : Classes)
    if (!FindPublishedClass(type))
      throw EPropertyError(std::string("RegisterComponents: class ") + type.name() +
                           " has no published properties registered");
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  auto page = std::find_if(registry.Pages.begin(), registry.Pages.end(),
                           [&](const PalettePage& p) { return p.Name == Page; });
  if (page == registry.Pages.end()) page = registry.Pages.insert(page, PalettePage{Page, {}});
  for (std::type_index type : Classes)
    if (std::find(page->Classes.begin(), page->Classes.end(), type) == page->Classes.end())
      page->Classes.push_back(type);
}

void RegisterPropertyEditor(std::type_index PropertyType, std::type_index ComponentClass,
                            const std::string& PropertyName, TPropertyEditorClass Editor) {
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  std::erase_if(registry.Editors, [&](const TPropertyEditorRegistration& entry) {
    return entry.PropertyType == PropertyType && entry.ComponentClass == ComponentClass &&
           names::SameText(entry.PropertyName, PropertyName);
  });
  registry.Editors.push_back({PropertyType, ComponentClass, PropertyName, Editor});
}

// ---- lookups -----------------------------------------------------------------------

std::vector<std::u16string> PalettePages() {
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  std::vector<std::u16string> pages;
  for (const PalettePage& page : registry.Pages) pages.push_back(page.Name);
  return pages;
}

std::vector<std::type_index> PaletteClasses(std::u16string_view Page) {
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  for (const PalettePage& page : registry.Pages)
    if (page.Name == Page) return page.Classes;
  return {};
}

std::vector<TPropertyEditorRegistration> RegisteredPropertyEditors() {
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  return registry.Editors;
}

TPropertyEditorClass FindPropertyEditor(std::type_index ComponentClass,
                                        const TPublishedProperty& Property) {
  Registry& registry = DesignRegistry();
  std::lock_guard lock(registry.Lock);
  const TPropertyEditorRegistration* best = nullptr;
  int bestFit = -1;
  for (const TPropertyEditorRegistration& entry : registry.Editors) {
    const int fit = Fit(entry, ComponentClass, Property);
    if (fit >= bestFit && fit >= 0) {  // later registrations win ties
      best = &entry;
      bestFit = fit;
    }
  }
  if (best) return best->Editor;
  return IsString(Property) ? TPropertyEditorClass::Of<TStringProperty>()
                            : TPropertyEditorClass::Of<TPropertyEditor>();
}

std::unique_ptr<TPropertyEditor> CreatePropertyEditor(TObject& Instance, std::string_view Path) {
  TObject* target = &Instance;
  const TPublishedClass* owner = &PublishedClassOf(Instance);
  while (true) {
    const size_t dot = Path.find('.');
    const std::string_view name = Path.substr(0, dot);
    const TPublishedProperty* property = owner->FindProperty(name);
    if (!property) throw EPropertyError("unknown property '" + std::string(name) + "'");
    if (dot == std::string_view::npos) {
      if (property->Kind == TPropertyKind::Class)
        throw EPropertyError(property->Name + ": a nested object is edited through its properties");
      std::unique_ptr<TPropertyEditor> editor = FindPropertyEditor(owner->Type, *property).Create();
      editor->Initialize(target, property);
      return editor;
    }
    if (property->Kind != TPropertyKind::Class || !property->GetObject(*target))
      throw EPropertyError(property->Name + ": has no nested properties");
    target = property->GetObject(*target);
    owner = property->NestedClass;
    Path.remove_prefix(dot + 1);
  }
}

}  // namespace kep
