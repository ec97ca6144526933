// An application of kepcomport, built against an installed copy or its
// source tree. Against a shared library only what it exports links, so this
// uses each layer's public API: a simulated device, the component and its
// events, form text, an exception raised in the library and caught here by
// its own type, the port list.
#include <KepLineEndText.h>
#include <kep/forms.h>
#include <kep/sim.h>
#include <uKepComport.h>
#include <uKepComportE.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool Check(bool Holds, const char* What) {
  if (!Holds) std::fprintf(stderr, "consumer: %s\n", What);
  return Holds;
}

}  // namespace

int main() {
  kep::Register();
  kep::os::sim::Device device(7);
  kep::TKepComPort port(nullptr);
  port.SetPort(7);
  port.SetLineEnd(kep::ToUtf8(kep::LineEndFromText(u"#10")));
  std::u16string received;
  port.SetOnDataAvailable([&](kep::TObject*) { received += port.ReceiveStr(); });
  port.SetOpen(true);
  port.SendStr(u"ping");
  device.Deliver("pong");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received != u"pong" && std::chrono::steady_clock::now() < deadline) {
    (void)kep::os::MsgWaitForMultipleObjects(0, nullptr, kep::os::FALSE, 10, kep::os::QS_ALLINPUT);
    port.ProcessMessages();
  }
  bool ok = Check(received == u"pong", "no data event with the delivered bytes");
  ok &= Check(device.WaitForOutput(4, std::chrono::seconds(10)) && device.TakeOutput() == "ping",
              "the device did not get the bytes sent");

  const std::string form = kep::WriteComponentToText(&port);
  ok &= Check(form.find("LineEnd = #10\n") != std::string::npos, "the form text lacks LineEnd");
  bool raised = false;
  try {
    kep::ReadComponentFromText(&port, "not a form");
  } catch (const kep::EReadError&) {
    raised = true;
  }
  ok &= Check(raised, "bad form text did not raise EReadError");

  bool listed = false;
  for (const kep::TKepPortInfo& info : kep::KepDescribePorts())
    listed |= info.Port == 7 && info.State == kep::psBusy;
  ok &= Check(listed, "the port list does not show the open simulated port");
  port.SetOpen(false);

  std::printf("%s\n", kep::ToUtf8(port.Version()).c_str());
  ok &= Check(port.Version() == u"1.17", "another version");
  return ok ? 0 : 1;
}
