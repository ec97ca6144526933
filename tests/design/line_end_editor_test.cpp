// The LineEnd editor: "#"-groups of decimal codes to bytes and back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "uKepComportE.h"

namespace kep {
namespace {

// Gives one UTF-16 unit per byte, of the same value. The cast matters where char is signed: "\x80"
// must become 0x0080, not the sign-extended 0xFF80.
std::u16string Widened(const std::string& bytes) {
  std::u16string text;
  for (char c : bytes) text.push_back(static_cast<unsigned char>(c));
  return text;
}

// An editor bound to the LineEnd of a component of its own.
class LineEndEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: it installs the editor class that CreatePropertyEditor then picks for
    // LineEnd.
    Register();
    editor = CreatePropertyEditor(port, "LineEnd");
    lineEnd = dynamic_cast<TKepComPortLineEndProperty*>(editor.get());
    ASSERT_NE(lineEnd, nullptr) << "LineEnd is not edited by TKepComPortLineEndProperty";
  }

  // Declared before editor, so it is destroyed after the editor that is bound to it.
  TKepComPort port{nullptr};
  std::unique_ptr<TPropertyEditor> editor;
  // Borrowed: the object belongs to editor.
  TKepComPortLineEndProperty* lineEnd = nullptr;
};

struct TypedCase {
  std::u16string typed;
  std::optional<std::string> stored;  // nullopt: refused with "Invalid value"
};

TEST_F(LineEndEditorTest, StoresTypedTextOrRefusesIt) {
  const std::string before = "\x01\x02";
  // Codes wrap at 65536 before the range check: #65601 leaves 65 and stores "A", while #65535
  // stays above 255 and is refused. A "#" without digits counts as code 0, and the first character
  // that fits no group ends the parsing, keeping the bytes found so far.
  const TypedCase cases[] = {
      {u"#13#10", "\r\n"},
      {u"#0013", "\r"},
      {u"", std::nullopt},
      {u"13", std::nullopt},
      {u"#", std::string(1, '\0')},
      {u"##", std::string(2, '\0')},
      {u"#13x#10", "\r"},
      {u"#13 #10", "\r"},
      {u"x#13", ""},
      {u"#65536", std::string(1, '\0')},
      {u"#65601", "A"},
      {u"#131082", "\n"},  // 2 x 65536 + 10
      {u"#127", "\x7f"},
      {u"#128", "\x80"},
      {u"#200#255", "\xc8\xff"},
      {u"#256", std::nullopt},
      {u"#65535", std::nullopt},
      {u"#13#300", std::nullopt},
      {u"#13#10abc#300", "\r\n"},  // parsing ends before the large code
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.typed));
    // Two known bytes go in before each case, so an accepted text must replace them and a refused
    // one must leave them.
    port.SetLineEnd(before);
    if (c.stored) {
      EXPECT_EQ(lineEnd->SetLineEnd(c.typed), Widened(*c.stored));
      lineEnd->SetValue(c.typed);
      EXPECT_EQ(port.LineEnd(), *c.stored);
    } else {
      // The unary plus turns both lambdas into function pointers of one type; without it the
      // braced list would have no common element type to loop over.
      for (auto call : {+[](TKepComPortLineEndProperty& e, const std::u16string& t) { e.SetLineEnd(t); },
                        +[](TKepComPortLineEndProperty& e, const std::u16string& t) { e.SetValue(t); }}) {
        try {
          call(*lineEnd, c.typed);
          ADD_FAILURE() << "accepted";
        } catch (const EKepComPort& e) {
          EXPECT_STREQ(e.what(), "Invalid value");
        }
      }
      EXPECT_EQ(port.LineEnd(), before) << "a refused text changed LineEnd";
    }
  }
}

TEST_F(LineEndEditorTest, ShowsEveryByteAsItsDecimalCode) {
  const struct {
    std::string lineEnd;
    std::u16string shown;
  } cases[] = {
      {"\r\n", u"#13#10"},
      {"", u""},
      {std::string(1, '\0'), u"#0"},
      {"A", u"#65"},
      {"\x80\xff", u"#128#255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.shown));
    port.SetLineEnd(c.lineEnd);
    EXPECT_EQ(lineEnd->GetValue(), c.shown);
    // The same conversion without the port: GetLineEnd works on the widened bytes it is handed.
    EXPECT_EQ(lineEnd->GetLineEnd(Widened(c.lineEnd)), c.shown);
  }
  // What the editor shows, typed back, stores the same bytes.
  const std::string everyRange("\x00\x7f\x80\xff\r", 5);
  // The bytes cover both ends of 0-127 and of 128-255. The explicit length 5 keeps the leading
  // zero byte, at which a plain C string would end.
  port.SetLineEnd(everyRange);
  lineEnd->SetValue(lineEnd->GetValue());
  EXPECT_EQ(port.LineEnd(), everyRange);
}

// The editor here is bound to no component, since GetLineEnd needs nothing but its argument. It
// shows 256 although the same text typed into SetLineEnd is refused.
TEST(LineEndText, ShowsCodesAboveOneByteUnchanged) {
  TKepComPortLineEndProperty editor;
  EXPECT_EQ(editor.GetLineEnd(u"\u0100\uffff"), u"#256#65535");
}

}  // namespace
}  // namespace kep
