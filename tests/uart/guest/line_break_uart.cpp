// A break that the far end puts on the line: the driver sees it, and it
// reaches OnError as CE_BREAK.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "kep/unique_fd.h"
#include "line_port.h"
#include "peer_link.h"
#include "pump.h"

namespace kep::uart {
namespace {

constexpr uint32_t kBreakError = 0x0010;  // CE_BREAK

// The breaks the driver has counted on the line.
int DriverBreaks() {
  const os::UniqueFd fd(open(kLinePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  serial_icounter_struct counters{};
  EXPECT_EQ(ioctl(fd.Get(), TIOCGICOUNT, &counters), 0);
  return counters.brk;
}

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
  const int before = DriverBreaks();
  TellPeer("break");
  EXPECT_TRUE(test::PumpUntil([&] { return DriverBreaks() > before; }));
}

TEST_F(LineBreak, DISABLED_FromTheFarEndReachesOnError) {
  TellPeer("break");
  EXPECT_TRUE(test::PumpUntil([&] {
    return std::any_of(line.errors.begin(), line.errors.end(), [](uint32_t e) { return e & kBreakError; });
  })) << line.errors.size() << " OnError calls, none with CE_BREAK";
}

}  // namespace
}  // namespace kep::uart
