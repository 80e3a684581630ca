/*
 * Other systems show their boxes through the window's toolkit, so this always throws.
 */
#include <stdexcept>

#include "platform/system_dialog.h"

namespace orvane {

std::optional<int> show_system_dialog(const SystemDialog&) {
  throw std::runtime_error("no system dialog box here: the window's toolkit shows them");
}

}  // namespace orvane
