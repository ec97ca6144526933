// Register: the palette page, the LineEnd editor and the palette bitmap; the
// design-time registry's choice of editors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <typeindex>

#include "KepComPortProperties.h"
#include "kep/designintf.h"
#include "kep/resources.h"
#include "uKepComportE.h"

namespace kep {
namespace {

// Reads width bytes starting at at as a little-endian number, taking the highest byte first: 18 00
// 00 00 gives 0x18, that is 24. The caller has to make sure that at + width stays within bytes;
// width is at most 4, or the high bytes are shifted out.
uint32_t Le(std::span<const uint8_t> bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
  return value;
}

// Registers twice in a row, as other tests in the same process do too, and expects the page and
// the class to be listed once all the same.
TEST(Register, PutsTheComponentOnThePageKepOnce) {
  Register();
  Register();
  const auto pages = PalettePages();
  EXPECT_EQ(std::count(pages.begin(), pages.end(), u"Kep"), 1);
  EXPECT_EQ(PaletteClasses(u"Kep"), std::vector<std::type_index>{typeid(TKepComPort)});
  EXPECT_TRUE(PaletteClasses(u"NoSuchPage").empty());
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(FindPublishedClass(typeid(TKepComPort)), nullptr);
  EXPECT_EQ(FindPublishedClass(typeid(TKepComPort))->Name, "TKepComPort");
}

TEST(Register, InstallsTheLineEndEditorForTheEightBitString) {
  Register();
  const auto editors = RegisteredPropertyEditors();
  const auto lineEnd = std::find_if(editors.begin(), editors.end(), [](const auto& entry) {
    return entry.PropertyName == "LineEnd";
  });
  // Stops the test before the end iterator could be dereferenced below.
  ASSERT_NE(lineEnd, editors.end());
  EXPECT_EQ(lineEnd->PropertyType, std::type_index(typeid(std::string)));
  EXPECT_EQ(lineEnd->ComponentClass, std::type_index(typeid(TKepComPort)));
  EXPECT_EQ(lineEnd->Editor.Type, std::type_index(typeid(TKepComPortLineEndProperty)));
  // A repeated Register has to replace its entry; find_if alone would not notice a second one
  // behind the first.
  EXPECT_EQ(std::count_if(editors.begin(), editors.end(),
                          [](const auto& entry) { return entry.PropertyName == "LineEnd"; }),
            1);

  // Every other property keeps the editor of its kind.
  const TPublishedClass& port = KepComPortClass();
  // Registering the LineEnd editor must not affect its neighbours: Version still gets the string
  // editor, and Baudrate falls back to the base class TPropertyEditor.
  EXPECT_EQ(FindPropertyEditor(typeid(TKepComPort), *port.FindProperty("LineEnd")).Type,
            std::type_index(typeid(TKepComPortLineEndProperty)));
  EXPECT_EQ(FindPropertyEditor(typeid(TKepComPort), *port.FindProperty("Version")).Type,
            std::type_index(typeid(TStringProperty)));
  EXPECT_EQ(FindPropertyEditor(typeid(TKepComPort), *port.FindProperty("Baudrate")).Type,
            std::type_index(typeid(TPropertyEditor)));
}

TEST(Register, EditorsWorkOnAComponentsProperties) {
  Register();
  TKepComPort port(nullptr);
  EXPECT_EQ(CreatePropertyEditor(port, "LineEnd")->GetValue(), u"#13#10");
  EXPECT_EQ(CreatePropertyEditor(port, "Parity")->GetValue(), u"ptNone");
  // The options are typed in the opposite order to the set they are compared with; the order
  // carries no meaning.
  CreatePropertyEditor(port, "PortOptions")->SetValue(u"[EventError, EventCtsDsr]");
  EXPECT_EQ(port.PortOptions(), (TPortOptions{EventCtsDsr, EventError}));
  // A dotted name leads to a property of the object that FlowCtrl returns. The editor must write
  // through to that object, which is why the result is read from the port and not just from the
  // editor.
  auto xonXoff = CreatePropertyEditor(port, "FlowCtrl.XonXoff");
  xonXoff->SetValue(u"True");
  EXPECT_TRUE(port.FlowCtrl()->XonXoff());
  EXPECT_EQ(xonXoff->GetValue(), u"True");
  // An object property cannot be edited as a whole, an unknown name finds nothing, and a dotted
  // path cannot go through a property that has no properties of its own.
  EXPECT_THROW(CreatePropertyEditor(port, "FlowCtrl"), EPropertyError);
  EXPECT_THROW(CreatePropertyEditor(port, "NoSuchProperty"), EPropertyError);
  EXPECT_THROW(CreatePropertyEditor(port, "Baudrate.X"), EPropertyError);
  // 256 is one more than a byte holds. It has to be refused and not wrapped to 0, and ByteSize
  // keeps its 8.
  EXPECT_THROW(CreatePropertyEditor(port, "ByteSize")->SetValue(u"256"), EPropertyError);
  EXPECT_EQ(port.ByteSize(), 8);
}

TEST(Register, ProvidesThePaletteBitmap) {
  Register();
  const std::span<const uint8_t> bmp = FindResourceData(u"TKEPCOMPORT");
  // Compares addresses, not contents: both spellings must lead to the same stored resource.
  ASSERT_EQ(FindResourceData(u"tKepComPort").data(), bmp.data()) << "names compare in any case";
  // 54 is the 14-byte file header plus the 40-byte info header. It must hold before Le reads the
  // header fields, the last of which ends at offset 50.
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(Le(bmp, 2, 4), bmp.size()) << "file size";
  // The file header says at offset 10 where the pixels begin.
  const uint32_t pixelsAt = Le(bmp, 10, 4);
  EXPECT_EQ(Le(bmp, 14, 4), 40u) << "BITMAPINFOHEADER";
  EXPECT_EQ(Le(bmp, 18, 4), 24u) << "width";
  EXPECT_EQ(Le(bmp, 22, 4), 24u) << "height";
  EXPECT_EQ(Le(bmp, 26, 2), 1u) << "planes";
  EXPECT_EQ(Le(bmp, 28, 2), 4u) << "bits per pixel";
  EXPECT_EQ(Le(bmp, 30, 4), 0u) << "uncompressed";
  // A colour count of 0 means the full number for the depth, 2^4 = 16, so both values describe the
  // same palette.
  const uint32_t colours = Le(bmp, 46, 4);
  EXPECT_TRUE(colours == 16 || colours == 0) << colours;
  EXPECT_EQ(pixelsAt, 14u + 40u + 16u * 4u) << "a 16-colour palette follows the header";
  // A palette entry is four bytes, the last of them reserved and zero. For entry 15 that is offset
  // 54 + 60 + 3 = 117, right before the pixels at 118.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bmp[54 + i * 4 + 3], 0) << "palette entry " << i;
  // 24 pixels of 4 bits make 12 bytes, already a multiple of four, so the rows carry no padding.
  // The whole file is 118 + 288 = 406 bytes.
  ASSERT_EQ(bmp.size(), pixelsAt + 24u * 12u) << "24 rows of 12 bytes";

  // A byte holds two pixels, one in each half, so both halves count as palette indexes in use.
  std::set<uint8_t> used;
  for (size_t i = pixelsAt; i < bmp.size(); ++i) {
    used.insert(bmp[i] >> 4);
    used.insert(bmp[i] & 0x0F);
  }
  EXPECT_GE(used.size(), 4u) << "a picture, not a blank";
  EXPECT_TRUE(FindResourceData(u"NOSUCHBITMAP").empty());
}

// ---- the registry's choice of editor ---------------------------------------------

struct Tag {};
// No editor is registered for this type, so looking it up shows the fallback.
struct UnregisteredTag {};
// These classes add nothing to their base. They differ in type alone, which is how the test sees
// which registration was chosen.
class TEditedByType : public TPropertyEditor {};
class TEditedByName : public TPropertyEditor {};
class TEditedByClass : public TPropertyEditor {};
class TEditedByBoth : public TPropertyEditor {};
class TEditedLater : public TPropertyEditor {};

// A component with one plain integer property, whose accessors Tagged publishes under names of its
// choosing.
class TProbe : public TComponent {
 public:
  using TComponent::TComponent;
  int32_t Value() const { return value_; }
  void SetValue(int32_t Value) { value_ = Value; }

 private:
  int32_t value_ = 0;
};

// Publishes TProbe's Value under the given name but claims the type Tag. The registry goes by
// ValueType, so the lookups meet the registrations made for Tag and not those for integers.
TPublishedProperty Tagged(std::string name) {
  TPublishedProperty property =
      PublishedProperty<TProbe>(std::move(name), &TProbe::Value, &TProbe::SetValue);
  property.ValueType = typeid(Tag);  // a type no other test registers editors for
  return property;
}

// Registrations live for the whole process: every expectation below holds
// whatever an earlier run of this test has left registered.
TEST(PropertyEditorRegistry, PrefersClassAndNameThenClassThenNameThenType) {
  using E = TPropertyEditorClass;
  auto editorOf = [](std::type_index cls, const TPublishedProperty& p) {
    return FindPropertyEditor(cls, p).Type;
  };
  // Name and class match registrations made below, but the value type does not, which is enough to
  // rule them all out. This also holds when the test is repeated in one process.
  TPublishedProperty untagged = Tagged("A");
  untagged.ValueType = typeid(UnregisteredTag);
  EXPECT_EQ(editorOf(typeid(TProbe), untagged), std::type_index(typeid(TPropertyEditor)));

  // The registrations do not follow their order of precedence, so neither the first nor the last
  // one made can explain the choices below. The lower-case "a" must still match the property "A".
  RegisterPropertyEditor(typeid(Tag), typeid(TProbe), "a", E::Of<TEditedByBoth>());
  RegisterPropertyEditor(typeid(Tag), kAnyComponentClass, "", E::Of<TEditedByType>());
  RegisterPropertyEditor(typeid(Tag), typeid(TProbe), "", E::Of<TEditedByClass>());
  RegisterPropertyEditor(typeid(Tag), kAnyComponentClass, "A", E::Of<TEditedByName>());
  const TPublishedProperty a = Tagged("A");
  const TPublishedProperty b = Tagged("B");
  // All four registrations fit TProbe's A, and the one with class and name wins. For B the two
  // with a name drop out and class beats type. For TKepComPort the two bound to TProbe drop out,
  // which leaves name for A and type for B.
  EXPECT_EQ(editorOf(typeid(TProbe), a), std::type_index(typeid(TEditedByBoth)));
  EXPECT_EQ(editorOf(typeid(TProbe), b), std::type_index(typeid(TEditedByClass)));
  EXPECT_EQ(editorOf(typeid(TKepComPort), a), std::type_index(typeid(TEditedByName)))
      << "a class-bound editor applies to that class only";
  EXPECT_EQ(editorOf(typeid(TKepComPort), b), std::type_index(typeid(TEditedByType)));

  // The same three again (names in any case) replace the editor instead of adding one.
  RegisterPropertyEditor(typeid(Tag), typeid(TProbe), "A", E::Of<TEditedLater>());
  EXPECT_EQ(editorOf(typeid(TProbe), a), std::type_index(typeid(TEditedLater)));
  const auto editors = RegisteredPropertyEditors();
  // Five calls leave four entries, because "a" and "A" with the same type and class are one key. A
  // repeated run replaces the same four.
  EXPECT_EQ(std::count_if(editors.begin(), editors.end(),
                          [](const auto& e) { return e.PropertyType == typeid(Tag); }),
            4);
}

// TProbe is a component but has no published class, unlike TKepComPort. The refusal must not leave
// the class behind on the page.
TEST(PropertyEditorRegistry, RefusesPaletteClassesWithoutPublishedProperties) {
  EXPECT_THROW(RegisterComponents(u"Probes", {typeid(TProbe)}), EPropertyError);
  EXPECT_TRUE(PaletteClasses(u"Probes").empty());
}

// Built by hand instead of through CreatePropertyEditor, the editor has no component to read a
// value from.
TEST(PropertyEditorRegistry, AnUnboundEditorRaises) {
  TStringProperty editor;
  EXPECT_THROW(editor.GetValue(), EPropertyError);
}

}  // namespace
}  // namespace kep
