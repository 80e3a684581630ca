// The USB location of a port, read from a sysfs tree laid out as Linux lays it out.
#include "platform/usb_location.h"

#include <gtest/gtest.h>

#include "support/firmware_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(UsbLocation, IsTheUsbDeviceFolderAboveTheTty) {
  test::TempDir dir;
  const fs::path sys = dir.path();
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  try {
    for (const char* device : {"1-1.2", "1-1.3"}) {
      fs::create_directories(usb / device);
      test::write_file(usb / device / "busnum", "1\n");
      test::write_file(usb / device / "devpath", "1.2\n");
    }
    test::write_file(usb / "busnum", "1\n");
    test::write_file(usb / "devpath", "1\n");
    fs::create_directories(usb / "1-1.2/1-1.2:1.0");          // an ACM interface
    fs::create_directories(usb / "1-1.3/1-1.3:1.0/ttyUSB0");  // a converter's port
    fs::create_directories(sys / "devices/platform/serial8250");
    const auto tty = [&](const char* name, const fs::path& device) {
      fs::create_directories(sys / "class/tty" / name);
      fs::create_directory_symlink(device, sys / "class/tty" / name / "device");
    };
    tty("ttyACM0", usb / "1-1.2/1-1.2:1.0");
    tty("ttyUSB0", usb / "1-1.3/1-1.3:1.0/ttyUSB0");
    tty("ttyS0", sys / "devices/platform/serial8250");
  } catch (const fs::filesystem_error& e) {
    GTEST_SKIP() << "no symbolic links here: " << e.what();
  }

  EXPECT_EQ(sysfs_usb_location(sys, "/dev/ttyACM0"), "1-1.2");
  EXPECT_EQ(sysfs_usb_location(sys, "/dev/ttyUSB0"), "1-1.3");
  EXPECT_EQ(sysfs_usb_location(sys, "/dev/ttyS0"), std::nullopt);    // not a USB device
  EXPECT_EQ(sysfs_usb_location(sys, "/dev/ttyACM9"), std::nullopt);  // not in the tree
  EXPECT_EQ(sysfs_usb_location(dir / "none", "/dev/ttyACM0"), std::nullopt);
}

}  // namespace
}  // namespace orvane
