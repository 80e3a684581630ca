/*
 * Checks the pure rules behind macOS alerts and serial port lists without showing any window. The
 * tests cover how an alert's text, buttons, icon and critical style are chosen, how a modal
 * response code maps to a button index, where an alert sits over its parent, and which device
 * paths are kept. Each test feeds fixed inputs and compares the returned plan or value.
 */
#include "platform/macos_rules.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Only the kind "critical" turns on the critical style. Every other kind tested, the empty one
// included, keeps text, buttons and icon as passed but not that style.
TEST(MacAlert, OnlyCriticalQuestionsAndErrorsGetTheCriticalStyle) {
  const std::filesystem::path icon = "/b/public/app-icon.png";
  for (const std::string kind : {"info", "confirm", "error", "success", ""}) {
    const AlertPlan p =
        message_alert(kind, "Update Available", "A new version", {"Download", "Later"}, icon);
    EXPECT_FALSE(p.critical_style) << kind;
    EXPECT_EQ(p.message_text, "Update Available");
    EXPECT_EQ(p.informative_text, "A new version");
    EXPECT_EQ(p.buttons, (std::vector<std::string>{"Download", "Later"}));
    EXPECT_EQ(p.icon, icon);
  }
  EXPECT_TRUE(message_alert("critical", "Important", "n", {"Ok", "Cancel"}, icon).critical_style);

  // An error alert here gets the critical style, a single "OK" button and no icon.
  const AlertPlan e = error_alert("No Internet Connection", "offline");
  EXPECT_TRUE(e.critical_style);
  EXPECT_EQ(e.message_text, "No Internet Connection");
  EXPECT_EQ(e.informative_text, "offline");
  EXPECT_EQ(e.buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(e.icon.has_value());
}

// Codes from 1000 count the buttons from the first, so 1000 gives index 0 and 1001 gives index 1.
// A code below 1000, a negative code, or one past the last button gives no choice.
TEST(MacAlert, ReturnCodesNameTheButtonsFromTheFirst) {
  struct Case {
    long response;
    std::size_t buttons;
    std::optional<int> index;
  } cases[] = {
      {1000, 2, 0},
      {1001, 2, 1},             // "Later" of "Download"/"Later"
      {1002, 2, std::nullopt},  // no third button
      {999, 2, std::nullopt},
      {-1000, 1, std::nullopt},  // stopped or aborted modal sessions
      {-1001, 1, std::nullopt},
      {1000, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alert_choice(c.response, c.buttons), c.index) << c.response << "/" << c.buttons;
}

// The origin puts the alert's centre on the parent's centre. For the first case, x = 100 + (730 −
// 420)/2 = 255 and y = 200 + (685 − 180)/2 = 452.5. For the second case, x = (300 − 400)/2 = −50.
TEST(MacAlert, CentredOnTheParentFrame) {
  struct Case {
    ScreenRect parent;
    double width, height;
    double x, y;
  } cases[] = {
      {{100, 200, 730, 685}, 420, 180, 255, 452.5},
      {{0, 0, 300, 200}, 400, 100, -50, 50},       // wider than the window: overhangs both sides
      {{-1440, 0, 730, 685}, 730, 685, -1440, 0},  // a screen left of the main one
  };
  for (const auto& c : cases) {
    const ScreenPoint o = centred_origin(c.parent, c.width, c.height);
    EXPECT_DOUBLE_EQ(o.x, c.x);
    EXPECT_DOUBLE_EQ(o.y, c.y);
  }
}

// Each device is listed twice, as a tty. and a cu. node. Only the cu. ones are kept, in listed
// order, with their vid and pid carried over.
TEST(MacPorts, OnlyCallOutDevicesAreKept) {
  std::vector<PortInfo> listed = {
      {"/dev/tty.usbmodem1101", "a380", "f085"},
      {"/dev/cu.usbmodem1101", "a380", "f085"},
      {"/dev/tty.Bluetooth-Incoming-Port", std::nullopt, std::nullopt},
      {"/dev/cu.Bluetooth-Incoming-Port", std::nullopt, std::nullopt},
      {"/dev/cu.usbmodem2201", "239a", "000b"},
  };
  const auto kept = callout_ports_only(listed);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].path, "/dev/cu.usbmodem1101");
  EXPECT_EQ(kept[0].pid, "f085");
  EXPECT_EQ(kept[1].path, "/dev/cu.Bluetooth-Incoming-Port");
  EXPECT_EQ(kept[2].path, "/dev/cu.usbmodem2201");
  EXPECT_EQ(kept[2].vid, "239a");
}

}  // namespace
}  // namespace orvane
