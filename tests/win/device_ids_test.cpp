// What the device manager's ids tell of a USB serial port.
#include "device_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace kep::os::detail {
namespace {

struct IdCase {
  const char* id;
  bool hasUsbIds;
  WORD vendor;
  WORD product;
  const char* serial;  // when the id is an instance id
};

class DeviceIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(DeviceIdTest, GivesTheUsbIdsAndTheSerialNumber) {
  const IdCase& c = GetParam();
  const auto ids = UsbIdsIn(c.id);
  ASSERT_EQ(ids.has_value(), c.hasUsbIds);
  if (ids) {
    EXPECT_EQ(ids->VendorId, c.vendor);
    EXPECT_EQ(ids->ProductId, c.product);
  }
  EXPECT_EQ(SerialNumberIn(c.id), c.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, DeviceIdTest,
    ::testing::Values(
        // A USB CDC device and the serial number its descriptor gives.
        IdCase{"USB\\VID_2341&PID_0043\\85734323231351E0E1B1", true, 0x2341, 0x0043,
               "85734323231351E0E1B1"},
        // Windows made the last part up: no serial number.
        IdCase{"USB\\VID_067B&PID_2303\\5&2B6F5C2&0&2", true, 0x067B, 0x2303, ""},
        // An FTDI bus device: the serial number less the channel letter.
        IdCase{"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, 0x0403, 0x6001, "A50285BI"},
        // A hardware id, lower case, with a revision.
        IdCase{"usb\\vid_10c4&pid_ea60&rev_0100", true, 0x10C4, 0xEA60, ""},
        // An on-board UART and ids that are not four hex digits.
        IdCase{"ACPI\\PNP0501\\1", false, 0, 0, ""},
        IdCase{"USB\\VID_12&PID_34567\\X", false, 0, 0, "X"}));

}  // namespace
}  // namespace kep::os::detail
