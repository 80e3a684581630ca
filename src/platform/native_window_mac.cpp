// The window's macOS calls: the Cocoa ones of cocoa_mac.mm; the Windows-only entries are refused.
#include <stdexcept>

#include "platform/cocoa_mac.h"
#include "platform/native_window.h"

namespace orvane {

namespace {
// Being noreturn lets the refusing lambdas stand without return statements; each refusal reaches
// the caller as std::runtime_error.
[[noreturn]] void unsupported(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available on this system");
}
}  // namespace

const NativeWindowApi& native_window_api() {
  // Built once on first use; the four Windows entries are refused, and the shadow, name, version
  // and alert entries forward to the cocoa calls.
  static const NativeWindowApi api = {
      []() -> bool { unsupported("SetProcessDpiAwarenessContext"); },
      []() -> bool { unsupported("SetProcessDpiAwareness"); },
      []() -> bool { unsupported("GetThreadDpiAwarenessContext"); },
      [](NativeWindow) { unsupported("DwmSetWindowAttribute"); },
      [](NativeWindow window) { cocoa::enable_shadow(window); },
      [](const std::string& name) { cocoa::set_bundle_name(name); },
      [] { return cocoa::product_version(); },
      [](const AlertPlan& plan, NativeWindow parent) {
        // The raw answer of the Cocoa alert goes to alert_choice together with the number of
        // buttons, which yields the optional button index the table promises.
        return alert_choice(cocoa::run_alert(plan, parent), plan.buttons.size());
      },
  };
  return api;
}

}  // namespace orvane
