// What every platform's tests of kepcom expect of its output: the checks
// that the POSIX tests and kepcom.exe's under Wine share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kepcom_child.h"

namespace kep::test {

inline void ExpectPlainText(const std::string& text) {
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape codes in piped output";
  EXPECT_EQ(text.find('\r'), std::string::npos) << "a redrawn bar or a CR LF in piped output";
}

// kepcom demo on the simulated cable: every part shown and as expected.
inline void ExpectWholeDemo(const ChildResult& result) {
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  for (const char* part : {"[1/6] line mode", "[2/6] threshold mode", "[3/6] timeout mode", "[4/6] a large Send",
                           "[5/6] modem lines", "[6/6] line errors", "Send: 100%", "OnDataSent",
                           "the peer received 1048576 bytes, identical to what was sent", "OnCtsChanged",
                           "OnDsrChanged", "OnError          0x0010 (break)",
                           "demo: all 6 parts behaved as expected"})
    EXPECT_NE(result.out.find(part), std::string::npos) << part << " missing in\n" << result.out;
  EXPECT_EQ(result.out.find("NOT AS EXPECTED"), std::string::npos) << result.out;
  ExpectPlainText(result.out);
}

}  // namespace kep::test
