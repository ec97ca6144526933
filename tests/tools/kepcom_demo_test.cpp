// kepcom demo doubles as a smoke test: exit code 0 when every part behaved.
#include <gtest/gtest.h>

#include <string>

#include "kepcom_child.h"

namespace kep::test {
namespace {

// Both characters serve a live screen only. The checks are non-fatal, so a caller sees both
// results.
void ExpectPlainText(const std::string& out) {
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "escape codes in piped output";
  EXPECT_EQ(out.find('\r'), std::string::npos) << "a redrawn bar in piped output";
}

TEST(KepcomDemo, SimulatedCableShowsEveryPartAndExitsZero) {
  const ChildResult result = RunKepcom({"demo"});
  // The exit code is compared only once the child is known to have exited.
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  // Checks presence, not order. A missing part is named along with the whole output.
  for (const char* part : {"[1/6] line mode", "[2/6] threshold mode", "[3/6] timeout mode", "[4/6] a large Send",
                           "[5/6] modem lines", "[6/6] line errors", "Send: 100%", "OnDataSent",
                           "OnCtsChanged", "OnDsrChanged", "OnError          0x0010 (break)",
                           "demo: all 6 parts behaved as expected"})
    EXPECT_NE(result.out.find(part), std::string::npos) << part << " missing in\n" << result.out;
  // Looked for on its own, since all the markers above could be there beside a part that went
  // wrong.
  EXPECT_EQ(result.out.find("NOT AS EXPECTED"), std::string::npos) << result.out;
  ExpectPlainText(result.out);
}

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
