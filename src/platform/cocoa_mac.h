#pragma once
// The Cocoa calls of the macOS build (cocoa_mac.mm), behind a plain C++ header: the callers need
// no Objective-C. What is shown, and what an answer means, is decided in macos_rules.h; these
// only make the calls. Each throws std::runtime_error with the system's reason on failure.
#include <string>

#include "platform/macos_rules.h"

namespace orvane::cocoa {

// Writes `name` under CFBundleName of the main bundle's localized information dictionary (the
// plain one when that is missing or empty): the menu bar shows it. Main thread, before the GUI
// builds its application menu.
void set_bundle_name(const std::string& name);

// The system's product version, "major.minor.patch" ("15.2.0").
std::string product_version();

// Restores the native shadow of a window (an NSWindow, or an NSView inside one): setHasShadow:
// YES, then invalidateShadow. Main thread.
void enable_shadow(const void* window);

// Builds the alert on the main thread, centres it on `parent` (an NSWindow or an NSView inside
// one; null: where the system puts it), runs it modally, and returns its return code
// (ALERT_FIRST_BUTTON_RETURN for the first button). Blocks the calling thread until the alert
// is answered; called on the main thread itself, it runs the alert at once.
long run_alert(const AlertPlan& plan, const void* parent);

}  // namespace orvane::cocoa
