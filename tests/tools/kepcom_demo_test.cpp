// kepcom demo doubles as a smoke test: exit code 0 when every part behaved.
#include <gtest/gtest.h>

#include <string>

#include "kepcom_child.h"
#include "kepcom_expect.h"

namespace kep::test {
namespace {

TEST(KepcomDemo, SimulatedCableShowsEveryPartAndExitsZero) { ExpectWholeDemo(RunKepcom({"demo"})); }

TEST(KepcomDemo, PseudoTerminalSkipsWhatAPtyLacks) {
  const ChildResult result = RunKepcom({"demo", "--pty"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("pseudo-terminal"), std::string::npos);
  EXPECT_NE(result.out.find("skipped: a pseudo-terminal has no modem lines"), std::string::npos) << result.out;
  // Four parts that behaved and two skipped make up the six of the plain demo; the open bracket
  // leaves the rest of the wording free.
  EXPECT_NE(result.out.find("demo: all 4 parts behaved as expected (2 skipped"), std::string::npos) << result.out;
  ExpectPlainText(result.out);
}

}  // namespace
}  // namespace kep::test
