// Design-time services: the component palette and property editors.
//
// A component class and a property type are named by their std::type_index
// (typeid(TKepComPort), typeid(std::string) for an 8-bit string property, the
// TPublishedProperty::ValueType of kep/forms.h). Classes match exactly: an
// editor registered for a class does not apply to classes derived from it.
// An editor works on one published property of one instance, through the
// property's description in the form-file registry.
//
// Thread safety: registrations and lookups may come from any thread; an editor
// is used on the thread that owns its instance.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kep/classes.h"
#include "kep/export.h"
#include "kep/forms.h"

namespace kep {

// Edits one property of one instance as text. The base shows and accepts the
// text of kep/forms.h (PropertyValueToText / PropertyValueFromText).
class KEP_API TPropertyEditor : public TObject {
 public:
  // Binds the editor; neither argument is owned. Instance must be of the class
  // that Property belongs to.
  void Initialize(TObject* Instance, const TPublishedProperty* Property);
  TObject* Instance() const { return FInstance; }
  // Raises EPropertyError while the editor is not bound.
  const TPublishedProperty& Property() const;

  // The text the designer shows.
  virtual std::u16string GetValue();
  // Stores the text the user typed; raises EPropertyError (value unchanged)
  // when the property cannot hold it.
  virtual void SetValue(const std::u16string& Value);

 protected:
  // The string value itself (an 8-bit string one character per byte).
  std::u16string GetStrValue() const;
  void SetStrValue(const std::u16string& Value);

 private:
  TObject* FInstance = nullptr;
  const TPublishedProperty* FProperty = nullptr;
};

// The editor of string properties: shows and stores the string as it is.
class KEP_API TStringProperty : public TPropertyEditor {
 public:
  std::u16string GetValue() override;
  void SetValue(const std::u16string& Value) override;
};

// An editor class: its type and how to make one.
struct TPropertyEditorClass {
  std::type_index Type;
  std::unique_ptr<TPropertyEditor> (*Create)();

  template <class Editor>
  static TPropertyEditorClass Of() {
    return {typeid(Editor), []() -> std::unique_ptr<TPropertyEditor> {
              return std::make_unique<Editor>();
            }};
  }
};

// The component class of an editor that applies to every class.
inline const std::type_index kAnyComponentClass = typeid(void);

// Puts the classes on a palette page (created on first use, pages in order of
// creation). Each class must have its published properties registered
// (kep/forms.h); EPropertyError otherwise. A class already on the page stays
// where it is.
KEP_API void RegisterComponents(const std::u16string& Page,
                                const std::vector<std::type_index>& Classes);

// Installs Editor for properties of PropertyType, on ComponentClass (or
// kAnyComponentClass), called PropertyName (or any name when empty).
// Registering the same three again replaces the editor.
KEP_API void RegisterPropertyEditor(std::type_index PropertyType, std::type_index ComponentClass,
                                    const std::string& PropertyName, TPropertyEditorClass Editor);

// ---- lookups for designers and tests ----

KEP_API std::vector<std::u16string> PalettePages();
// The classes on Page, in order of registration; empty for an unknown page.
KEP_API std::vector<std::type_index> PaletteClasses(std::u16string_view Page);

struct TPropertyEditorRegistration {
  std::type_index PropertyType;
  std::type_index ComponentClass;
  std::string PropertyName;
  TPropertyEditorClass Editor;
};
KEP_API std::vector<TPropertyEditorRegistration> RegisteredPropertyEditors();

// The editor class for Property, declared by ComponentClass (for a nested
// property, the nested object's class): the registration that names the class
// and the property, else the class, else the property, else only the type;
// among equals the latest. TStringProperty for strings and TPropertyEditor for
// everything else when none is registered.
KEP_API TPropertyEditorClass FindPropertyEditor(std::type_index ComponentClass,
                                                const TPublishedProperty& Property);

// An editor bound to Instance's property at Path ("LineEnd", "FlowCtrl.XonXoff");
// raises EPropertyError for an unknown property or a nested object.
KEP_API std::unique_ptr<TPropertyEditor> CreatePropertyEditor(TObject& Instance,
                                                              std::string_view Path);

}  // namespace kep
