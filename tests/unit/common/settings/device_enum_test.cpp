#include "common/settings/device_enum.h"

#include <gtest/gtest.h>

#include <string>

namespace kelva {
namespace {

// The vendor id of the test build settings, as the two programs get it.
constexpr char kVendor[] = "4b45";

TEST(DeviceEnum, MscPlayerIsFoundOnlyAfterThePathStart) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t at;
  };
  const Case cases[] = {
      {"usb storage path", "USBSTOR\\DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\S&0", 8},
      {"prefix at the very start", "DISK&VEN_DORVANE&PROD_KELVA_P520&REV_1.00\\S&0", std::string::npos},
      {"other vendor", "USBSTOR\\DISK&VEN_OTHER&PROD_KELVA_P520&REV_1.00\\S&0", std::string::npos},
      {"prefix cut short", "USBSTOR\\DISK&VEN_DORVANE&PROD_KELV", std::string::npos},
      {"empty", "", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enumkeys::findMscPlayer(c.path), c.at);
  }
}

TEST(DeviceEnum, VendorAndFamilyMatches) {
  struct Case {
    const char* name;
    std::string path;
    bool vendor;  // what the dispatcher takes for a player
    bool family;  // what the updater takes for an MTP player
  };
  const Case cases[] = {
      {"family product", "USB\\VID_4B45&PID_7300\\1", true, true},
      {"first product", "USB\\VID_4B45&PID_7200\\1", true, true},
      {"last product", "USB\\VID_4B45&PID_7500\\1", true, true},
      {"below the range", "USB\\VID_4B45&PID_71FF\\1", true, false},
      {"above the range", "USB\\VID_4B45&PID_7501\\1", true, false},
      {"0X before the product", "USB\\VID_4B45&PID_0X7300\\1", true, false},
      {"product without underscore", "USB\\VID_4B45&PIDX7300\\1", true, false},
      {"other vendor", "USB\\VID_1234&PID_7300\\1", false, false},
      {"vendor at the very start", "VID_4B45&PID_7300\\1", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enumkeys::isVendorDevice(c.path, kVendor), c.vendor);
    EXPECT_EQ(enumkeys::isFamilyMtpPlayer(c.path, kVendor), c.family);
    // The vendor id may come in either case.
    EXPECT_EQ(enumkeys::isFamilyMtpPlayer(c.path, "4B45"), c.family);
  }
}

}  // namespace
}  // namespace kelva
