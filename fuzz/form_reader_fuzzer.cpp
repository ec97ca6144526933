// The form-file reader on any text: ReadComponentFromText either succeeds or
// raises a kep::Exception, and then leaves the component exactly as it was;
// nothing else may come out of it. What it accepted writes back to a text
// that reads into a fresh component with the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KepComPortProperties.h"
#include "fuzz_check.h"
#include "kep/forms.h"
#include "uKepComport.h"

namespace {

using kepfuzz::Require;

// Settings away from the defaults, so that a partial read would show.
void Prepare(kep::TKepComPort& Port) {
  Port.SetName(u"Fuzzed");
  Port.SetBaudRate(19200);
  Port.SetLineEnd("\n");
  Port.SetRxThresholdAmount(7);
  Port.SetRxThresholdUse(true);
  Port.SetTxBuffer(100);
  Port.SetPortOptions({kep::EventError});
  Port.FlowCtrl()->SetXonOff(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kep;
  static const bool registered = (RegisterKepComPortClasses(), true);
  (void)registered;

  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  TKepComPort port(nullptr);
  Prepare(port);
  const std::string before = WriteComponentToText(&port);
  bool accepted = false;
  try {
    ReadComponentFromText(&port, text);
    accepted = true;
  } catch (const Exception&) {
    Require(WriteComponentToText(&port) == before, "a refused text leaves the component as it was");
  } catch (...) {
    kepfuzz::Broken("ReadComponentFromText raised something other than a kep::Exception");
  }
  Require(!port.Open(), "reading a form never opens the port");
  if (!accepted) return 0;

  const std::string written = WriteComponentToText(&port);
  TKepComPort fresh(nullptr);
  try {
    ReadComponentFromText(&fresh, written);
  } catch (const Exception&) {
    kepfuzz::Broken("what the reader accepted, written back, does not read again");
  }
  Require(WriteComponentToText(&fresh) == written, "an accepted form round-trips");
  return 0;
}
