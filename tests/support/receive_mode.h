// The four receive modes, as one parameter for tests that run in each.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace kep::test
