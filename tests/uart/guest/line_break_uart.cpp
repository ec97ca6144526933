// A break that the far end puts on the line: the driver sees it, and it
// reaches OnError as CE_BREAK.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver_line.h"
#include "line_port.h"
#include "peer_link.h"
#include "pump.h"

namespace kep::uart {
namespace {

constexpr uint32_t kBreakError = 0x0010;  // CE_BREAK

class LineBreak : public ::testing::Test {
 protected:
  void SetUp() override {
    TellPeer("reset");
    line.port.SetPortOptions({EventError});
    line.port.SetOpen(true);
  }
  LinePort line{false};
};

TEST_F(LineBreak, FromTheFarEndReachesTheDriver) {
  const int before = ReadDriverState().breaks;
  TellPeer("break");
  EXPECT_TRUE(test::PumpUntil([&] { return ReadDriverState().breaks > before; }));
}

// The break's NUL byte may complete one wait (EV_RXCHAR) whose ClearCommError
// takes CE_BREAK, and EV_BREAK the next, whose ClearCommError finds nothing:
// OnError must still carry CE_BREAK.
TEST_F(LineBreak, FromTheFarEndReachesOnError) {
  TellPeer("break");
  EXPECT_TRUE(test::PumpUntil([&] {
    return std::any_of(line.errors.begin(), line.errors.end(), [](uint32_t e) { return e & kBreakError; });
  })) << ::testing::PrintToString(line.errors) << ": no OnError with CE_BREAK";
}

}  // namespace
}  // namespace kep::uart
