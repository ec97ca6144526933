// The four receive modes, as one parameter for tests that run in each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "uKepComport.h"

namespace kep::test {

enum class Mode { Raw, Line, Threshold, Timeout };

inline const char* NameOf(Mode M) {
  switch (M) {
    case Mode::Raw: return "Raw";
    case Mode::Line: return "Line";
    case Mode::Threshold: return "Threshold";
    case Mode::Timeout: return "Timeout";
  }
  return "?";
}

// Names the cases of a suite instantiated over modes.
inline std::string ModeName(const ::testing::TestParamInfo<Mode>& Info) { return NameOf(Info.param); }

// Switches Port into M, with Portion for threshold mode and QuietMs for
// timeout mode; leaving a mode goes through that mode's own setter.
inline void SwitchTo(TKepComPort& Port, Mode M, int32_t Portion, int32_t QuietMs) {
  Port.SetRxThresholdAmount(Portion);
  switch (M) {
    case Mode::Raw:
      Port.SetLineMode(false);
      Port.SetRxThresholdUse(false);
      Port.SetRxTimeout(0);
      break;
    case Mode::Line: Port.SetLineMode(true); break;
    case Mode::Threshold: Port.SetRxThresholdUse(true); break;
    case Mode::Timeout: Port.SetRxTimeout(QuietMs); break;
  }
}

}  // namespace kep::test
