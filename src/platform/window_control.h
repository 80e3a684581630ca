#pragma once
// What the page's commands and the boot ask of the application window. The web-view window
// (QtPageWindow) implements it; tests record the calls.
#include <functional>
#include <string>

#include "platform/native_window.h"

namespace orvane {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // True while the window exists (it may be gone after close or before creation).
  virtual bool exists() const = 0;
  // Any thread.
  virtual void destroy() = 0;
  virtual void minimize() = 0;
  // Hands the window to the window system's interactive move, while the mouse button that
  // began it is still down. Any thread; `note` hears of a refusal.
  virtual void start_system_move(std::function<void(const std::string&)> note) = 0;
  // The native window once shown, else null.
  virtual NativeWindow native_window() const = 0;
  // Opens an address in the user's default web browser; any thread. Throws when the system
  // refused.
  virtual void open_url(const std::string& url) = 0;
};

}  // namespace orvane
