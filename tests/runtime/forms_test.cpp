// Form files of TKepComPort: writing every published setting, reading it
// back through the setters, and refusing malformed or hostile texts whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "KepComPortProperties.h"
#include "kep/forms.h"
#include "kep/sim.h"
#include "uKepComport.h"

namespace kep {
namespace {

// Compared byte for byte, so a new published property, another order or a changed default shows up
// here. Properties are written even when they hold their default. The line numbers expected for
// truncated texts further down also count lines of this form.
const char kDefaultForm[] =
    "object KepComPort1: TKepComPort\n"
    "  Baudrate = 9600\n"
    "  ByteSize = 8\n"
    "  FlowCtrl.RxDsrSensivity = False\n"
    "  FlowCtrl.RxDtrControl = dtrEnable\n"
    "  FlowCtrl.RxRtsControl = rtsEnable\n"
    "  FlowCtrl.TxContinueXoff = False\n"
    "  FlowCtrl.TxCtsFlow = False\n"
    "  FlowCtrl.TxDsrFlow = False\n"
    "  FlowCtrl.XonXoff = False\n"
    "  LineEnd = #13#10\n"
    "  LineMode = False\n"
    "  Parity = ptNone\n"
    "  Port = 0\n"
    "  PortOptions = []\n"
    "  RxBuffer = 8192\n"
    "  RxTimeout = 0\n"
    "  RxThresholdAmount = 0\n"
    "  RxThresholdUse = False\n"
    "  StopBits = sbOne\n"
    "  TxBuffer = 8192\n"
    "  Version = '1.17'\n"
    "end\n";

class FormsTest : public ::testing::Test {
 protected:
  // Writing and reading refuse a class that is not registered. This runs before each test, so
  // registering repeatedly has to be harmless.
  void SetUp() override { RegisterKepComPortClasses(); }

  static std::unique_ptr<TKepComPort> NewPort() {
    // Carries the name used in kDefaultForm, so an untouched port must produce exactly that text.
    auto port = std::make_unique<TKepComPort>(nullptr);
    port->SetName(u"KepComPort1");
    return port;
  }
};

// Every setting away from its default; Version cannot be changed.
void ChangeEverySetting(TKepComPort& port) {
  port.SetName(u"Modem_2");
  port.SetBaudRate(115200);
  port.SetByteSize(7);
  // The flow settings belong to an object held by the port; they are changed in place and written
  // as FlowCtrl.Name lines.
  TFlowCtrl& flow = *port.FlowCtrl();
  flow.SetRxDsrSensivity(true);
  flow.SetRxDtrControl(dtrHandshake);
  flow.SetRxRtsControl(rtsToggle);
  flow.SetTxContinueXoff(true);
  flow.SetTxCtsFlow(true);
  flow.SetTxDsrFlow(true);
  flow.SetXonOff(true);
  // The explicit length of 5 is needed because the text begins with a 0 byte, at which a plain
  // literal would end. It also holds a byte above 127 and a quote, which the writer must encode.
  port.SetLineEnd(std::string("\0\xff;'x", 5));
  port.SetParity(ptMark);
  port.SetPort(-42);
  port.SetPortOptions({EventCtsDsr, DontUseInternalBuffer});
  port.SetRxBuffer(4096);
  // Of the receive modes only the timeout is switched on here. LineMode and RxThresholdUse stay
  // False and are covered by RoundTripKeepsEachReceiveMode.
  port.SetRxTimeout(250);
  port.SetRxThresholdAmount(-17);
  port.SetStopBits(sbTwo);
  // The largest value the form reader accepts for this property.
  port.SetTxBuffer(2147483647);
}

// Uses expectations that do not stop, so one run reports each setting that differs. Whether the
// port is open is not compared, because forms do not carry it.
void ExpectSameSettings(const TKepComPort& a, const TKepComPort& b) {
  EXPECT_EQ(a.Name(), b.Name());
  EXPECT_EQ(a.Baudrate(), b.Baudrate());
  EXPECT_EQ(a.ByteSize(), b.ByteSize());
  EXPECT_EQ(a.FlowCtrl()->Flags(), b.FlowCtrl()->Flags());
  EXPECT_EQ(a.FlowCtrl()->RxDtrControl(), b.FlowCtrl()->RxDtrControl());
  EXPECT_EQ(a.FlowCtrl()->RxRtsControl(), b.FlowCtrl()->RxRtsControl());
  EXPECT_EQ(a.FlowCtrl()->RxDsrSensivity(), b.FlowCtrl()->RxDsrSensivity());
  EXPECT_EQ(a.FlowCtrl()->TxContinueXoff(), b.FlowCtrl()->TxContinueXoff());
  EXPECT_EQ(a.FlowCtrl()->TxCtsFlow(), b.FlowCtrl()->TxCtsFlow());
  EXPECT_EQ(a.FlowCtrl()->TxDsrFlow(), b.FlowCtrl()->TxDsrFlow());
  EXPECT_EQ(a.FlowCtrl()->XonXoff(), b.FlowCtrl()->XonXoff());
  EXPECT_EQ(a.LineEnd(), b.LineEnd());
  EXPECT_EQ(a.LineMode(), b.LineMode());
  EXPECT_EQ(a.Parity(), b.Parity());
  EXPECT_EQ(a.Port(), b.Port());
  EXPECT_EQ(a.PortOptions(), b.PortOptions());
  EXPECT_EQ(a.RxBuffer(), b.RxBuffer());
  EXPECT_EQ(a.RxTimeout(), b.RxTimeout());
  EXPECT_EQ(a.RxThresholdAmount(), b.RxThresholdAmount());
  EXPECT_EQ(a.RxThresholdUse(), b.RxThresholdUse());
  EXPECT_EQ(a.StopBits(), b.StopBits());
  EXPECT_EQ(a.TxBuffer(), b.TxBuffer());
  EXPECT_EQ(a.Version(), b.Version());
}

TEST_F(FormsTest, WritesEveryPublishedPropertyInDeclarationOrder) {
  EXPECT_EQ(WriteComponentToText(NewPort().get()), kDefaultForm);
}

TEST_F(FormsTest, RoundTripKeepsEverySetting) {
  auto original = NewPort();
  ChangeEverySetting(*original);
  const std::string text = WriteComponentToText(original.get());
  // The bytes 0 and 255 become character codes, and the remaining ;'x becomes one quoted run in
  // which the quote is doubled.
  EXPECT_NE(text.find("  LineEnd = #0#255';''x'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  PortOptions = [EventCtsDsr, DontUseInternalBuffer]\n"), std::string::npos);

  auto loaded = NewPort();
  ReadComponentFromText(loaded.get(), text);
  ExpectSameSettings(*original, *loaded);
  // Writing the loaded component again also catches a difference in a property that the comparison
  // above might miss.
  EXPECT_EQ(WriteComponentToText(loaded.get()), text);
}

TEST_F(FormsTest, RoundTripKeepsEachReceiveMode) {
  const std::function<void(TKepComPort&)> modes[] = {
      [](TKepComPort& p) { p.SetLineMode(true); },
      [](TKepComPort& p) {
        p.SetRxThresholdAmount(64);
        p.SetRxThresholdUse(true);
      },
      [](TKepComPort& p) { p.SetRxTimeout(2147483647); },
  };
  for (const auto& mode : modes) {
    // Each mode is tried on a fresh port, so no setting from the previous mode remains.
    auto original = NewPort();
    mode(*original);
    // The component being loaded starts in another mode.
    auto loaded = NewPort();
    // Loading therefore has to end this timeout as well as set the stored mode; the RxTimeout line
    // in the text must take effect even when it says 0.
    loaded->SetRxTimeout(30);
    ReadComponentFromText(loaded.get(), WriteComponentToText(original.get()));
    ExpectSameSettings(*original, *loaded);
  }
}

TEST_F(FormsTest, LoadedComponentIsClosedAndKeepsItsVersion) {
  os::sim::Device device(5);
  auto original = NewPort();
  original->SetPort(5);
  // The port is open while its form is written, yet the text says nothing about it.
  original->SetOpen(true);
  std::string text = WriteComponentToText(original.get());
  // Releases the device, so a later IsOpen could only be caused by the loaded component.
  original.reset();

  const std::string version = "  Version = '1.17'\n";
  // A different version in the text is accepted and ignored; it neither changes the property nor
  // makes the reader refuse the form.
  text.replace(text.find(version), version.size(), "  Version = 'hacked'\n");
  auto loaded = NewPort();
  ReadComponentFromText(loaded.get(), text);
  EXPECT_FALSE(loaded->Open());
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(loaded->Port(), 5);
  EXPECT_EQ(loaded->Version(), u"1.17");
}

// RxBuffer 8192 in a form keeps the constructor's limits, which are paired the
// other way round from those any other value gives.
TEST_F(FormsTest, StoredRxBufferOf8192KeepsTheConstructorsLimits) {
  // For 8192 the limits are three quarters for XonLim (6144) and half for XoffLim (4096). For 4096
  // it is half for XonLim (2048) and three quarters for XoffLim (3072).
  const struct {
    uint32_t rxBuffer;
    os::WORD xonLim;
    os::WORD xoffLim;
  } cases[] = {{8192, 6144, 4096}, {4096, 2048, 3072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rxBuffer);
    auto written = NewPort();
    written->SetRxBuffer(c.rxBuffer);
    const std::string text = WriteComponentToText(written.get());

    os::sim::Device device(6);
    auto loaded = NewPort();
    ReadComponentFromText(loaded.get(), text);
    loaded->SetPort(6);
    // The limits are looked at in the device, which receives them when the port opens.
    loaded->SetOpen(true);
    EXPECT_EQ(device.State().XonLim, c.xonLim);
    EXPECT_EQ(device.State().XoffLim, c.xoffLim);
    loaded.reset();
  }
}

TEST_F(FormsTest, ReadsNamesInAnyCaseCrLfLinesAndAPartialForm) {
  auto port = NewPort();
  // Mixes what a form edited by hand may contain: keywords, class, property and element names in
  // odd case, a tab, blank lines, and '=' and commas with or without spaces.
  ReadComponentFromText(port.get(),
                        "OBJECT Port9: tkepcomport\r\n"
                        "\r\n"
                        "\tbaudRATE = -1200\r\n"
                        "  parity=PTODD\r\n"
                        "  flowctrl.xonxoff = TRUE\r\n"
                        "  portoptions = [ eventerror ,eventctsdsr ]\r\n"
                        "  LineEnd = 'ab'#0'c'''\r\n"
                        "END\r\n"
                        "\r\n");
  // The name given in the text replaces the component's own.
  EXPECT_EQ(port->Name(), u"Port9");
  EXPECT_EQ(port->Baudrate(), -1200);
  EXPECT_EQ(port->Parity(), ptOdd);
  EXPECT_TRUE(port->FlowCtrl()->XonXoff());
  EXPECT_EQ(port->PortOptions(), (TPortOptions{EventCtsDsr, EventError}));
  // Pieces written side by side are joined: 'ab', then byte 0, then 'c''' which stands for c and
  // one quote, 5 bytes in all.
  EXPECT_EQ(port->LineEnd(), std::string("ab\0c'", 5));
  EXPECT_EQ(port->ByteSize(), 8) << "what the text leaves out stays";
}

TEST_F(FormsTest, AnUnnamedComponentIsWrittenWithItsClassAlone) {
  auto port = NewPort();
  // Without a name the header has no "Name:" part, so the reader has nothing to replace the
  // component's name with.
  port->SetName(u"");
  const std::string text = WriteComponentToText(port.get());
  EXPECT_EQ(text.substr(0, text.find('\n')), "object TKepComPort");
  auto loaded = NewPort();
  ReadComponentFromText(loaded.get(), text);
  EXPECT_EQ(loaded->Name(), u"KepComPort1") << "a text without a name keeps the component's";
  port->SetName(u"not an identifier");
  // The reader accepts only an identifier as the name, so such a form could not be read back;
  // writing refuses it instead.
  EXPECT_THROW(WriteComponentToText(port.get()), EPropertyError);
}

// ---- malformed and hostile texts ---------------------------------------------------

// The default form cut just after Prefix.
std::string Truncated(const std::string& Prefix) {
  const std::string form = kDefaultForm;
  return form.substr(0, form.find(Prefix) + Prefix.size());
}

// A text whose third line is Line, after a valid change on the second.
std::string WithLine(const std::string& line) {
  return "object KepComPort1: TKepComPort\n  Baudrate = 115200\n" + line + "\nend\n";
}

TEST_F(FormsTest, RefusesMalformedTextsWholeNamingTheLine) {
  // Over the limit of 65536 for one string but well within the limit for a whole text, so the
  // string's own check must be the one that reports it.
  const std::string longString(70000, 'a');
  const std::string longText = WithLine("  LineEnd = #13") + std::string(kMaxFormText, ' ');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 1: 'object' expected, found the end of the text"},
      {"  \n\n", "line 3: 'object' expected, found the end of the text"},
      {"inherited KepComPort1: TKepComPort\nend\n", "line 1: 'object' expected, found 'inherited'"},
      {"object KepComPort1: TFlowCtrl\nend\n", "line 1: the form is for class TFlowCtrl, not TKepComPort"},
      {"object 1x: TKepComPort\nend\n", "line 1: a component name or class name expected, found '1x: TKepComPort'"},
      {"object KepComPort1: TKepComPort extra\nend\n", "line 1: unexpected text, found 'extra'"},
      {WithLine("  Foo = 1"), "line 3: unknown property 'Foo'"},
      {WithLine("  Open = True"), "line 3: unknown property 'Open'"},
      {WithLine("  OnDataAvailable = KepComPort1DataAvailable"), "line 3: unknown property 'OnDataAvailable'"},
      {WithLine("  FlowCtrl.Foo = True"), "line 3: unknown property 'FlowCtrl.Foo'"},
      {WithLine("  FlowCtrl = 1"), "line 3: 'FlowCtrl' is an object: give its properties (FlowCtrl.Name = value)"},
      {WithLine("  Baudrate.Low = 1"), "line 3: 'Baudrate' has no properties"},
      {WithLine("  Baudrate 9600"), "line 3: '=' expected after 'Baudrate', found '9600'"},
      {WithLine("  Baudrate ="), "line 3: a value expected for 'Baudrate'"},
      {WithLine("  Baudrate = 'fast'"), "line 3: Baudrate: a string was given for an ordinal property"},
      {WithLine("  Baudrate = fast"), "line 3: Baudrate: 'fast' is not an integer"},
      {WithLine("  Baudrate = 9600 baud"), "line 3: Baudrate: '9600 baud' is not an integer"},
      {WithLine("  Baudrate = 2147483648"), "line 3: Baudrate: '2147483648' is out of range (-2147483648 to 2147483647)"},
      {WithLine("  Baudrate = 99999999999999999999999"), "line 3: Baudrate: '99999999999999999999999' is out of range (-2147483648 to 2147483647)"},
      {WithLine("  ByteSize = 256"), "line 3: ByteSize: '256' is out of range (0 to 255)"},
      {WithLine("  RxBuffer = -1"), "line 3: RxBuffer: '-1' is out of range (0 to 4294967295)"},
      {WithLine("  TxBuffer = 0"), "line 3: TxBuffer: '0' is out of range (1 to 2147483647)"},
      {WithLine("  RxTimeout = -5"), "line 3: RxTimeout: '-5' is out of range (0 to 2147483647)"},
      {WithLine("  LineMode = Maybe"), "line 3: LineMode: 'Maybe' is not a Boolean (False or True)"},
      {WithLine("  Parity = ptFoo"), "line 3: Parity: 'ptFoo' is not one of ptNone, ptOdd, ptEven, ptMark, ptSpace"},
      {WithLine("  Parity = 2"), "line 3: Parity: '2' is not one of ptNone, ptOdd, ptEven, ptMark, ptSpace"},
      {WithLine("  PortOptions = [EventCtsDsr, Foo]"), "line 3: PortOptions: 'Foo' is not one of EventCtsDsr, EventError, DontUseInternalBuffer"},
      {WithLine("  PortOptions = [EventCtsDsr"), "line 3: PortOptions: '[EventCtsDsr' is not a set ([element, ...])"},
      {WithLine("  PortOptions = [EventCtsDsr,]"), "line 3: PortOptions: '[EventCtsDsr,]' is not a set ([element, ...])"},
      {WithLine("  LineEnd = 13"), "line 3: LineEnd: a string ('text' or #n groups) expected, found '13'"},
      {WithLine("  LineEnd = #13#256"), "line 3: LineEnd: character #256 does not fit in a byte"},
      {WithLine("  LineEnd = #13#"), "line 3: digits expected after '#'"},
      {WithLine("  LineEnd = #70000"), "line 3: character code #70000 is out of range"},
      {WithLine("  LineEnd = 'abc"), "line 3: unterminated string"},
      {WithLine("  LineEnd = #13 #10"), "line 3: unexpected text, found '#10'"},
      {WithLine("  LineEnd = #13 + 'x'"), "line 3: unexpected text, found '+ 'x''"},
      {WithLine("  LineEnd = '\xff\xfe'"), "line 3: string is not valid UTF-8"},
      {WithLine("  LineEnd = '" + longString + "'"), "line 3: string longer than 65536 characters"},
      {WithLine("  Version = '" + longString + "'"), "line 3: string longer than 65536 characters"},
      {longText, "line 5: form text longer than 1048576 bytes"},
      {WithLine("  Baudrate = 1200"), "line 3: 'Baudrate' is given twice (first on line 2)"},
      {WithLine("  object Child: TKepComPort"), "line 3: nested objects are not supported"},
      {WithLine("  (1 2 3)"), "line 3: a property name or 'end' expected, found '(1 2 3)'"},
      {WithLine("  Port = 1") + "  Port = 2\n", "line 5: text after the final 'end'"},
      {"object KepComPort1: TKepComPort\n  Baudrate = 115200\n  Parity = ptEven\n", "line 4: 'end' expected, found the end of the text"},
      {Truncated("  FlowCtrl.TxContinueXoff = F"), "line 7: FlowCtrl.TxContinueXoff: 'F' is not a Boolean (False or True)"},
      {Truncated("  Version = '1."), "line 22: unterminated string"},
      {Truncated("  StopBits = sbOne\n"), "line 21: 'end' expected, found the end of the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto port = NewPort();
    // The whole written form serves as a snapshot, so a change to any published property or to the
    // name is noticed.
    const std::string before = WriteComponentToText(port.get());
    try {
      ReadComponentFromText(port.get(), c.text);
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      // The full message is compared because the line number and the wording are what the user has
      // to go by.
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(WriteComponentToText(port.get()), before) << "a refused text changed the component";
  }
}

TEST_F(FormsTest, RefusesAComponentOfAnUnregisteredClass) {
  // A bare TComponent has no published description, so both directions fail before a text is made
  // or parsed.
  TComponent plain(nullptr);
  EXPECT_THROW(WriteComponentToText(&plain), EPropertyError);
  EXPECT_THROW(ReadComponentFromText(&plain, kDefaultForm), EPropertyError);
}

// ---- setters that fail after the checks ---------------------------------------------

class TFragile : public TComponent {
 public:
  using TComponent::TComponent;
  int32_t Steady() const { return steady_; }
  void SetSteady(int32_t Value) { steady_ = Value; }
  int32_t Fragile() const { return fragile_; }
  // 13 is a valid integer, so it passes the reader's checks and fails only when the setter is
  // called, after other properties may have been set.
  void SetFragile(int32_t Value) {
    if (Value == 13) throw Exception("refused");
    fragile_ = Value;
  }
  std::u16string Caption() const { return caption_; }
  void SetCaption(const std::u16string& Value) { caption_ = Value; }

 private:
  // The starting values differ from those in the test's text, so a setter that was not undone can
  // be seen.
  int32_t steady_ = 1;
  int32_t fragile_ = 2;
  std::u16string caption_ = u"x";
};

const TPublishedClass& FragileClass() {
  // Static, so the description outlives the call that registers it. Both tests below call this
  // function, and the same object is then registered again.
  static const TPublishedClass description{
      "TFragile",
      typeid(TFragile),
      {PublishedProperty<TFragile>("Steady", &TFragile::Steady, &TFragile::SetSteady),
       PublishedProperty<TFragile>("Fragile", &TFragile::Fragile, &TFragile::SetFragile),
       PublishedProperty<TFragile>("Caption", &TFragile::Caption, &TFragile::SetCaption)}};
  RegisterPublishedClass(description);
  return description;
}

TEST_F(FormsTest, ASetterThatFailsLeavesTheComponentAsItWas) {
  FragileClass();
  TFragile fragile(nullptr);
  fragile.SetName(u"Before");
  try {
    // The text also carries a new name, and Fragile stands last, after two settings that succeed.
    // These have to be put back when the third fails.
    ReadComponentFromText(&fragile,
                          "object After: TFragile\n  Steady = 5\n  Caption = 'y'\n  Fragile = 13\nend\n");
    ADD_FAILURE() << "accepted";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "line 4: Fragile: refused");
  }
  EXPECT_EQ(fragile.Steady(), 1);
  EXPECT_EQ(fragile.Caption(), u"x");
  EXPECT_EQ(fragile.Fragile(), 2);
  EXPECT_EQ(fragile.Name(), u"Before");
}

TEST_F(FormsTest, WritesTextAsQuotedRunsAndCharacterCodes) {
  FragileClass();
  TFragile fragile(nullptr);
  // Characters outside printable ASCII become decimal UTF-16 codes: U+00E9 is #233, and U+1F600
  // needs two units, #55357 and #56832. Printable runs between them stay quoted, and an empty text
  // is written as two quotes.
  const struct {
    std::u16string caption;
    std::string written;
  } cases[] = {
      {u"", "''"},
      {u"abc\r\ndef", "'abc'#13#10'def'"},
      {u"it's", "'it''s'"},
      {u"\u00e9t\u00e9 \U0001F600", "#233't'#233' '#55357#56832"},
      {u"\x7f~", "#127'~'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    fragile.SetCaption(c.caption);
    const std::string text = WriteComponentToText(&fragile);
    EXPECT_NE(text.find("  Caption = " + c.written + "\n"), std::string::npos) << text;
    // Loading into a new object shows that the codes are turned back into the same characters,
    // including the pair of units.
    TFragile loaded(nullptr);
    ReadComponentFromText(&loaded, text);
    EXPECT_EQ(loaded.Caption(), c.caption);
  }
  // UTF-8 between quotes is read too.
  ReadComponentFromText(&fragile, "object TFragile\n  Caption = '\xc3\xa9t\xc3\xa9'\nend\n");
  // The two bytes C3 A9 between the quotes are decoded to the single character U+00E9, not taken
  // as two characters.
  EXPECT_EQ(fragile.Caption(), u"\u00e9t\u00e9");
}

// ---- files --------------------------------------------------------------------------

class FormFilesTest : public FormsTest {
 protected:
  void SetUp() override {
    // The base class registers the component's class, without which nothing could be saved or
    // loaded.
    FormsTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "kep-forms-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir can be
    // taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
};

TEST_F(FormFilesTest, SavesAndLoadsAComponent) {
  auto original = NewPort();
  ChangeEverySetting(*original);
  const std::string path = dir + "/port.txt";
  SaveComponentToFile(original.get(), path);
  SaveComponentToFile(original.get(), path);  // replaces the file
  auto loaded = NewPort();
  LoadComponentFromFile(loaded.get(), path);
  ExpectSameSettings(*original, *loaded);
  // Saving goes through a temporary file beside the target, and none may be left behind after a
  // success.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FormFilesTest, ReportsFileErrorsWithThePath) {
  auto port = NewPort();
  const std::string missing = dir + "/missing.txt";
  try {
    LoadComponentFromFile(port.get(), missing);
    ADD_FAILURE() << "loaded";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file '" + missing + "': No such file or directory");
  }

  const std::string bad = dir + "/bad.txt";
  // The unnamed stream is destroyed at the end of the statement, which closes the file, so its
  // content is complete before the load.
  std::ofstream(bad) << "object KepComPort1: TKepComPort\n  Bogus = 1\nend\n";
  try {
    LoadComponentFromFile(port.get(), bad);
    ADD_FAILURE() << "loaded";
  } catch (const EReadError& e) {
    // An error in the content keeps the reader's line number and gets the path in front.
    EXPECT_EQ(std::string(e.what()), bad + ": line 2: unknown property 'Bogus'");
  }

  const std::string huge = dir + "/huge.txt";
  // One byte over the limit. It holds only line breaks, so the message shows that the size was
  // judged before the content, which would fail for lack of 'object'.
  std::ofstream(huge) << std::string(kMaxFormText + 1, '\n');
  try {
    LoadComponentFromFile(port.get(), huge);
    ADD_FAILURE() << "loaded";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), huge + ": larger than 1048576 bytes");
  }

  // Here neither the target nor a file beside it can be created, because the directory does not
  // exist.
  const std::string noDirectory = dir + "/no/such/dir/port.txt";
  try {
    SaveComponentToFile(port.get(), noDirectory);
    ADD_FAILURE() << "saved";
  } catch (const EWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file '" + noDirectory + "': No such file or directory");
  }
}

// Where no file can be made beside the target, the error reported is the
// target's own, not that of the temporary file that could not be created.
TEST_F(FormFilesTest, ReportsTheTargetsErrorWhereNoFileCanBeMadeBesideIt) {
  const std::string target = "/proc/version";
#ifdef _WIN32
  GTEST_SKIP() << "no " << target << " on Windows";
#endif
  // A leftover file of this name would mean that one can be made beside the target, and the case
  // tested here would not arise.
  ASSERT_FALSE(std::filesystem::exists(target + ".tmp"));
  int expected = 0;
  // Finds out by trying which error this system gives the current user, since it may come from
  // opening the file or only from writing to it. Nothing is assumed about which.
  if (const int fd = open(target.c_str(), O_WRONLY | O_TRUNC); fd < 0) {
    expected = errno;
  } else {
    // The error is copied before close, which may set errno itself.
    if (write(fd, "x", 1) < 0) expected = errno;
    close(fd);
  }
  // Had the write succeeded there would be no error to compare with, so the test stops here.
  ASSERT_NE(expected, 0) << target << " took a write";
  auto port = NewPort();
  try {
    SaveComponentToFile(port.get(), target);
    ADD_FAILURE() << "saved";
  } catch (const EWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file '" + target + "': " + std::strerror(expected));
  }
}

}  // namespace
}  // namespace kep
