/*
 * Turns macOS alert, placement and port decisions into plain data: alert contents, a button index
 * from a return code, a centred panel origin and the call-out subset of listed ports.
 */
#include "platform/macos_rules.h"

#include <algorithm>

namespace orvane {

AlertPlan message_alert(const std::string& kind, const std::string& title,
                        const std::string& message, const std::vector<std::string>& buttons,
                        const std::optional<std::filesystem::path>& icon) {
  return AlertPlan{kind == "critical", title, message, buttons, icon};
}

AlertPlan error_alert(const std::string& title, const std::string& message) {
  return AlertPlan{true, title, message, {"OK"}, std::nullopt};
}

std::optional<int> alert_choice(long response, std::size_t button_count) {
  // A response of 1001 with three buttons gives index 1, while 999 or 1003 give none.
  const long index = response - ALERT_FIRST_BUTTON_RETURN;
  if (index < 0 || static_cast<std::size_t>(index) >= button_count) return std::nullopt;
  return static_cast<int>(index);
}

ScreenPoint centred_origin(const ScreenRect& parent, double width, double height) {
  return {parent.x + (parent.width - width) / 2, parent.y + (parent.height - height) / 2};
}

std::vector<PortInfo> callout_ports_only(std::vector<PortInfo> ports) {
  // rfind at position 0 tests only the prefix, so /dev/tty.usbserial is dropped and
  // /dev/cu.usbserial kept.
  std::erase_if(ports, [](const PortInfo& p) { return p.path.rfind("/dev/cu.", 0) != 0; });
  return ports;
}

}  // namespace orvane
