// The default port table of the Windows backend: port n is \\.\COMn itself.
// That it lists the COM ports the machine has is checked on the port that
// Wine maps in wine_pty_e2e.cpp (Wine cannot define a COM name at run time).
#include <gtest/gtest.h>

#include "default_table.h"
#include "kep/os.h"

namespace kep::test {
namespace {

TEST(WindowsDefaultPorts, PortNIsItsOwnComDevice) {
  DefaultTable on(true);
  const struct {
    int32_t port;
    const char* path;
  } rows[] = {
      {1, "\\\\.\\COM1"}, {10, "\\\\.\\COM10"}, {256, "\\\\.\\COM256"},
      {2147483647, "\\\\.\\COM2147483647"}, {0, ""}, {-1, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(os::PortPath(row.port), row.path) << "port " << row.port;
  DefaultTable off(false);
  EXPECT_EQ(os::PortPath(1), "");
}

}  // namespace
}  // namespace kep::test
