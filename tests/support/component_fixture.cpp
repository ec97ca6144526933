/*
 * Runs a component against a simulated serial device and turns the device's call log and the
 * component's exceptions into values that tests can compare. The log filters trim a copy, so the
 * device's own log stays whole. The fixture creates the component closed; OpenPort opens it, and
 * the destructor takes it down before the device.
 */
#include "component_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <array>

#include "pump.h"

namespace kep::test {

std::string KepErrorOf(const std::function<void()>& Call) {
  try {
    // An exception of an unrelated type passes through to the test.
    Call();
  } catch (const EKepComPort& e) {
    return e.what();
  }
  return "<nothing raised>";
}

std::vector<os::sim::DeviceCall> CallsOf(const os::sim::Device& Device, std::string_view Op) {
  std::vector<os::sim::DeviceCall> calls = Device.Calls();
  std::erase_if(calls, [Op](const os::sim::DeviceCall& call) { return call.op != Op; });
  return calls;
}

std::vector<os::sim::DeviceCall> OwnerCalls(const os::sim::Device& Device) {
  static constexpr std::array<std::string_view, 5> kWatching = {
      "WaitCommEvent", "GetCommModemStatus", "GetOverlappedResult", "ClearCommError", "CancelIo"};
  std::vector<os::sim::DeviceCall> calls = Device.Calls();
  // Only the name decides, so a call with a listed name is dropped whichever thread made it.
  std::erase_if(calls, [](const os::sim::DeviceCall& call) {
    return std::find(kWatching.begin(), kWatching.end(), call.op) != kWatching.end();
  });
  return calls;
}

void ExpectSameBytes(const std::string& Actual, const std::string& Expected) {
  if (Actual == Expected) return;
  // The four-iterator form stops at the shorter string: "abc" against "abcd" reports offset 3.
  const auto [a, e] = std::mismatch(Actual.begin(), Actual.end(), Expected.begin(), Expected.end());
  ADD_FAILURE() << "got " << Actual.size() << " bytes, expected " << Expected.size()
                << "; first difference at offset " << (a - Actual.begin());
}

void ExpectSameDcb(const os::DCB& Actual, const os::DCB& Expected) {
#define KEP_EXPECT_MEMBER(member) EXPECT_EQ(Actual.member, Expected.member) << #member
  KEP_EXPECT_MEMBER(DCBlength);
  KEP_EXPECT_MEMBER(BaudRate);
  KEP_EXPECT_MEMBER(Flags);
  KEP_EXPECT_MEMBER(wReserved);
  KEP_EXPECT_MEMBER(XonLim);
  KEP_EXPECT_MEMBER(XoffLim);
  KEP_EXPECT_MEMBER(ByteSize);
  KEP_EXPECT_MEMBER(Parity);
  KEP_EXPECT_MEMBER(StopBits);
  KEP_EXPECT_MEMBER(XonChar);
  KEP_EXPECT_MEMBER(XoffChar);
  KEP_EXPECT_MEMBER(ErrorChar);
  KEP_EXPECT_MEMBER(EofChar);
  KEP_EXPECT_MEMBER(EvtChar);
  KEP_EXPECT_MEMBER(wReserved1);
#undef KEP_EXPECT_MEMBER
}

SimPortTest::SimPortTest() {
  // The default port table maps the machine's real serial devices.
  setenv("KEP_COM_DEFAULTS", "0", 1);
  port = std::make_unique<TKepComPort>(nullptr);
  port->SetPort(kPort);
}

SimPortTest::~SimPortTest() {
  // Reset explicitly, as the check below needs the component gone while the device still exists.
  port.reset();
  EXPECT_FALSE(device.IsOpen());
}

void SimPortTest::OpenPort() {
  // Counted before opening, so that earlier waits cannot satisfy a reopen: with 3 logged, it takes
  // a fourth.
  const size_t waits = device.CallCount("WaitCommEvent");
  port->SetOpen(true);
  ASSERT_TRUE(PumpUntil([&] { return device.CallCount("WaitCommEvent") > waits; }));
}

}  // namespace kep::test
