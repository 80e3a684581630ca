// Ports of the bus told apart with the watcher's id rules.
#include "headless/bus.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Builds a PortInfo from the path and the two USB ids by brace initialisation; the fields after
// the product id keep their defaults, so the port has no location.
PortInfo usb(const std::string& path, const std::string& vid, const std::string& pid) {
  return {path, vid, pid};
}

// Each row gives the vendor:product pair, the mode classify_port must report (or none), and the
// lite flag. A product id of 000b means boot mode for any vendor, but 000c means boot mode only
// under a380, so 239a:000c is rejected. A foreign vendor's f085 is rejected too.
TEST(HeadlessBus, ModesFromTheUsbIds) {
  struct Case {
    PortInfo port;
    std::optional<std::string> mode;
    bool lite;
  };
  for (const Case& c : std::vector<Case>{
           {usb("/dev/a", "a380", "f085"), "normal", false},
           {usb("/dev/a", "a380", "f086"), "normal", true},
           {usb("/dev/a", "239a", "800b"), "stuck", false},
           {usb("/dev/a", "239a", "000b"), "boot", false},
           {usb("/dev/a", "1234", "000b"), "boot", false},  // the bootloader of any vendor
           {usb("/dev/a", "a380", "000c"), "boot", true},
           {usb("/dev/a", "1234", "f085"), std::nullopt, false},
           {usb("/dev/a", "239a", "000c"), std::nullopt, false},
           {PortInfo{"/dev/ttyS0", std::nullopt, std::nullopt}, std::nullopt, false},  // no USB ids
       }) {
    const auto d = classify_port(c.port);
    // The label appears in failure messages as vid:pid, with "-" standing for a missing id.
    const std::string what = c.port.vid.value_or("-") + ":" + c.port.pid.value_or("-");
    ASSERT_EQ(d.has_value(), c.mode.has_value()) << what;
    if (!d) continue;
    EXPECT_EQ(d->mode, *c.mode) << what;
    EXPECT_EQ(d->lite, c.lite) << what;
    EXPECT_EQ(d->port, "/dev/a");
  }
}

// bus_devices drops the port without USB ids and the 0403:6001 adapter, and keeps the input order:
// /dev/b comes before /dev/d.
TEST(HeadlessBus, OnlyOurDevicesInTheBusOrder) {
  const auto devices = bus_devices({PortInfo{"/dev/ttyS0", std::nullopt, std::nullopt},
                                    usb("/dev/b", "239a", "800b"), usb("/dev/c", "0403", "6001"),
                                    usb("/dev/d", "a380", "f085")});
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].port, "/dev/b");
  EXPECT_EQ(devices[1].port, "/dev/d");
}

}  // namespace
}  // namespace orvane
