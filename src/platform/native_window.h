#pragma once
// The operating-system calls that make the frameless window look native, and the few
// start-up calls that name the application or read the system version. Each entry throws
// std::runtime_error when the call cannot be made (missing function, unsupported system); the
// order of calls, fallbacks and printed notes live above this layer (app/native_integration).
#include <functional>
#include <optional>
#include <string>

#include "platform/macos_rules.h"

namespace orvane {

// The native window object behind the web-view window (an NSWindow, an HWND, an X11 window
// id), or null while there is none.
using NativeWindow = const void*;

struct NativeWindowApi {
  // Windows DPI awareness. True/false is the call's own result.
  std::function<bool()>
      set_process_dpi_awareness_context_pmv2;                   // SetProcessDpiAwarenessContext(-4)
  std::function<bool()> set_process_dpi_awareness_per_monitor;  // SetProcessDpiAwareness(2)
  std::function<bool()> thread_dpi_context_is_pmv2;  // GetThreadDpiAwarenessContext == -4
  // Windows 11 rounded corners (DwmSetWindowAttribute 33 = 2); its result is not checked.
  std::function<void(NativeWindow)> set_rounded_corners;
  // Native shadow following the page's opaque card (setHasShadow: YES + invalidateShadow).
  std::function<void(NativeWindow)> enable_shadow;
  // macOS menu-bar name (CFBundleName of the main bundle's information dictionary).
  std::function<void(const std::string&)> set_application_name;
  // macOS product version ("15.2"); throws when it cannot be read.
  std::function<std::string()> macos_product_version;
  // The system's own alert, where the program asks with it instead of the toolkit's box (macOS:
  // NSAlert, centred on `parent`). Blocks until answered: the chosen button's index, or none.
  // Null on the systems that have none.
  std::function<std::optional<int>(const AlertPlan& plan, NativeWindow parent)> show_alert =
      nullptr;
};

// The table of the running system.
const NativeWindowApi& native_window_api();

}  // namespace orvane
