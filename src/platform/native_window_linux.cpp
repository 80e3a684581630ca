/*
 * Fills the platform call table for Linux: the Windows and macOS entries throw std::runtime_error
 * naming the missing call, the shadow entry does nothing, and the alert entry keeps its null
 * default because no initializer is given for it.
 */
#include <stdexcept>

#include "platform/native_window.h"

namespace orvane {

namespace {
// Marked noreturn so the bool and string lambdas below compile without a return statement.
[[noreturn]] void unsupported(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available on this system");
}
}  // namespace

const NativeWindowApi& native_window_api() {
  // A function-local static, built once on the first call and shared by every later caller.
  static const NativeWindowApi api = {
      []() -> bool { unsupported("SetProcessDpiAwarenessContext"); },
      []() -> bool { unsupported("SetProcessDpiAwareness"); },
      []() -> bool { unsupported("GetThreadDpiAwarenessContext"); },
      [](NativeWindow) { unsupported("DwmSetWindowAttribute"); },
      // The X11/Wayland compositor draws the window shadow itself: nothing to restore.
      [](NativeWindow) {},
      [](const std::string&) { unsupported("NSBundle"); },
      []() -> std::string { unsupported("macOS product version"); },
  };
  return api;
}

}  // namespace orvane
