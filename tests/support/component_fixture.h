// A component on a simulated port, and the checks most component tests share.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kep/os.h"
#include "kep/sim.h"
#include "uKepComport.h"

namespace kep::test {

// The UTF-8 text of the EKepComPort that Call raises, or "<nothing raised>".
std::string KepErrorOf(const std::function<void()>& Call);

// The logged calls of one kind, in order.
std::vector<os::sim::DeviceCall> CallsOf(const os::sim::Device& Device, std::string_view Op);

// The calls the owner thread makes: everything except the communication
// thread's watching (event waits, modem status, error and queue status),
// which runs on its own schedule while the port is open.
std::vector<os::sim::DeviceCall> OwnerCalls(const os::sim::Device& Device);

// Compares two byte strings, reporting their sizes and the first difference
// rather than the bytes themselves.
void ExpectSameBytes(const std::string& Actual, const std::string& Expected);

// Compares every member of two DCBs, naming the ones that differ.
void ExpectSameDcb(const os::DCB& Actual, const os::DCB& Expected);

// A new component whose Port is a simulated device. The component goes before
// the device, so the device never sees a handle hung up under it.
class SimPortTest : public ::testing::Test {
 protected:
  static constexpr int32_t kPort = 7;

  SimPortTest();
  ~SimPortTest() override;

  // Opens the port and waits until the communication thread watches it.
  void OpenPort();

  os::sim::Device device{kPort};
  std::unique_ptr<TKepComPort> port;
};

}  // namespace kep::test
