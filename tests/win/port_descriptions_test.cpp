// Port descriptions of the Windows backend: Windows tells whether a port is
// held only to an open, and DescribePorts opens none, so no port reads free.
#include <gtest/gtest.h>

#include <string>

#include "kep/os.h"

namespace kep::os {
namespace {

// Maps a port for one test.
class MappedPort {
 public:
  MappedPort(int32_t n, const std::string& path) : n_(n) { SetPortPath(n, path); }
  ~MappedPort() { SetPortPath(n_, ""); }
  MappedPort(const MappedPort&) = delete;
  MappedPort& operator=(const MappedPort&) = delete;

 private:
  const int32_t n_;
};

TEST(WindowsPortDescriptions, StateIsUnknownWithoutAnOpen) {
  // A COM name the device manager does not know (under Wine it knows none)
  // and a path that is no COM name.
  const struct {
    int32_t port;
    const char* path;
  } rows[] = {{77, "\\\\.\\COM77"}, {78, "\\\\.\\pipe\\kep-not-a-port"}};
  for (const auto& row : rows) {
    const MappedPort mapped(row.port, row.path);
    const auto ports = DescribePorts();
    ASSERT_EQ(ports.size(), 1u) << row.path;
    EXPECT_EQ(ports[0].Port, row.port);
    EXPECT_EQ(ports[0].Device, row.path);
    EXPECT_EQ(ports[0].State, psUnknown) << row.path;
    EXPECT_EQ(ports[0].HolderProcessId, 0u);
  }
}

}  // namespace
}  // namespace kep::os
