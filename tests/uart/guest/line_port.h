// A component on the line under test at the UART's base rate, in raw mode,
// keeping what its events said.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_link.h"
#include "uKepComport.h"

namespace kep::uart {

// The name of a test parameter that says whether RTS/CTS is on.
inline std::string FlowName(const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "rtscts" : "none"; }

struct LinePort {
  explicit LinePort(bool RtsCts);

  // Pumps messages until the peer's sink has Count bytes and the component
  // has said OnDataSent, until Patience passed, or until nothing moved for
  // a few seconds; the sink's last state.
  SinkState WaitForSink(uint64_t Count, std::chrono::milliseconds Patience);

  TKepComPort port{nullptr};
  std::string received;  // every byte OnDataAvailable announced
  int64_t progress = 0;  // the sum of OnSendProgress
  int dataSent = 0;      // OnDataSent calls
  std::vector<uint32_t> errors;  // OnError's flags, in order
};

}  // namespace kep::uart
