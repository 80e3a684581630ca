#pragma once
// The decisions behind the macOS calls, in plain C++ so that every build checks them: what an
// alert shows and what its answer means, where it goes on the screen, and which of the ports the
// system lists the program uses. The calls themselves are in cocoa_mac.mm.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace orvane {

// NSAlertFirstButtonReturn: the return code of the first button; the next ones count up.
inline constexpr long ALERT_FIRST_BUTTON_RETURN = 1000;

// What one NSAlert shows.
struct AlertPlan {
  bool critical_style = false;
  std::string message_text;          // the title, in bold
  std::string informative_text;      // the message below it
  std::vector<std::string> buttons;  // in the caller's order; the first is the default button
  std::optional<std::filesystem::path> icon;  // none: the application's own icon
};

// A question or message: the critical style only for kind "critical"; the caller's icon.
AlertPlan message_alert(const std::string& kind, const std::string& title,
                        const std::string& message, const std::vector<std::string>& buttons,
                        const std::optional<std::filesystem::path>& icon);
// An error: the critical style, a single "OK" button, no icon of the caller's.
AlertPlan error_alert(const std::string& title, const std::string& message);

// The index of the button behind an alert's return code, or none (no such button).
std::optional<int> alert_choice(long response, std::size_t button_count);

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

// The origin that centres a panel of the given size on the parent's frame (screen coordinates).
ScreenPoint centred_origin(const ScreenRect& parent, double width, double height);

// macOS lists each serial port twice: as its dial-in device /dev/tty.* (whose open waits for the
// carrier line) and as its call-out device /dev/cu.*. The program uses the call-out ones.
std::vector<PortInfo> callout_ports_only(std::vector<PortInfo> ports);

}  // namespace orvane
