/*
 * Applies native window and process tweaks, each inside best_effort. Any thrown error, or a
 * missing platform function reported by require, ends that one step with a single console note,
 * and the call still returns normally. on_window_shown picks the tweak that runs once the window
 * is shown, by system. prepare_display runs before the window exists and returns whether it should
 * be transparent. choose_app_icon returns the icon path only when it passes the checks below.
 */
#include "app/native_integration.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "common/text.h"

namespace orvane {

namespace {
// The note of a skipped native step: "(<what> skipped: <error> )".
void skipped(const ConsoleFn& console, const std::string& what, const std::string& error) {
  if (console) console("(" + what + " skipped: " + error + " )");
}

// Catches std::exception and anything else alike, so no step can throw out. For example, a missing
// setHasShadow function gives "(window shadow skipped: setHasShadow unavailable )".
template <class F>
void best_effort(const ConsoleFn& console, const std::string& what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    skipped(console, what, e.what());
  } catch (...) {
    skipped(console, what, "unknown error");
  }
}

// Accepts any callable that tests as bool, such as an empty std::function, and throws with the
// given name.
void require(const auto& fn, const char* name) {
  if (!fn) throw std::runtime_error(std::string(name) + " unavailable");
}
}  // namespace

void set_dpi_awareness_win(const NativeWindowApi& api, const ConsoleFn& console) {
  best_effort(console, "dpi awareness", [&] {
    require(api.set_process_dpi_awareness_context_pmv2, "SetProcessDpiAwarenessContext");
    std::string mode;
    // A false result from the PMv2 call picks the per-monitor fallback, and mode records which of
    // the two was used.
    if (api.set_process_dpi_awareness_context_pmv2()) {
      mode = "PerMonitorV2";
    } else {
      require(api.set_process_dpi_awareness_per_monitor, "SetProcessDpiAwareness");
      api.set_process_dpi_awareness_per_monitor();
      mode = "PerMonitorV1 (fallback)";
    }
    // This check runs after either path. If it throws, the awareness already set stays set, and
    // only the report line is replaced by the skipped note.
    require(api.thread_dpi_context_is_pmv2, "GetThreadDpiAwarenessContext");
    const bool pmv2 = api.thread_dpi_context_is_pmv2();
    if (console)
      console("[DPI] awareness set: " + mode + " (context is PMv2: " + (pmv2 ? "True" : "False") +
              ")");
  });
}

void enable_rounded_corners_win(const NativeWindowApi& api, NativeWindow window,
                                const ConsoleFn& console) {
  best_effort(console, "rounded corners", [&] {
    require(api.set_rounded_corners, "DwmSetWindowAttribute");
    // The API check comes before the null-window check, so a missing function is what gets
    // reported when both are absent.
    if (window == nullptr) throw std::runtime_error("no native window");
    api.set_rounded_corners(window);
  });
}

void enable_window_shadow(const NativeWindowApi& api, NativeWindow window,
                          const ConsoleFn& console) {
  best_effort(console, "window shadow", [&] {
    require(api.enable_shadow, "setHasShadow");
    if (window == nullptr) throw std::runtime_error("no native window");
    api.enable_shadow(window);
  });
}

void on_window_shown(Os os, const NativeWindowApi& api, NativeWindow window,
                     const ConsoleFn& console) {
  if (os == Os::Windows)
    enable_rounded_corners_win(api, window, console);
  else
    enable_window_shadow(api, window, console);
}

void rename_app_mac(Os os, const NativeWindowApi& api, const ConsoleFn& console) {
  // Other systems return without any console note.
  if (os != Os::Mac) return;
  best_effort(console, "app name rename", [&] {
    require(api.set_application_name, "NSBundle");
    api.set_application_name("Orvane Updater");
  });
}

int macos_major(const std::string& product_version) {
  // Without a dot, find returns npos and the whole string is kept. For example, "14.2.1" gives
  // "14" and so 14; ".5" gives "" and so 0; "14a" throws.
  const std::string first = product_version.substr(0, product_version.find('.'));
  if (first.empty()) return 0;
  if (!std::all_of(first.begin(), first.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw std::invalid_argument("unreadable macOS version '" + product_version + "'");
  return std::stoi(first);
}

bool prepare_display(Os os, bool transparent_switch, const NativeWindowApi& api,
                     const ConsoleFn& console) {
  if (os == Os::Windows) {
    // The page cannot draw its own corners there: never transparent.
    set_dpi_awareness_win(api, console);
    return false;
  }
  // On every system except Windows, the switch wins.
  if (transparent_switch) return true;
  if (os != Os::Mac) return false;
  bool transparent = false;
  best_effort(console, "transparency", [&] {
    require(api.macos_product_version, "macOS product version");
    // For example, "15.1" gives 15, below 26, so the window is transparent; "26.0" gives opaque. A
    // throw leaves transparent false.
    transparent = macos_major(api.macos_product_version()) < MACOS_OPAQUE_FROM_MAJOR;
  });
  return transparent;
}

std::optional<std::filesystem::path> choose_app_icon(Os os, const std::filesystem::path& icon) {
  std::error_code ec;
  // The error_code overload keeps exists from throwing, and a failed check counts as missing.
  if (icon.empty() || !std::filesystem::exists(icon, ec)) return std::nullopt;
  if (os == Os::Windows) {
    // The extension is lowercased first, so ".ICO" passes and "logo.png" is refused. Other systems
    // accept any extension.
    if (ascii_lower(icon.extension().string()) != ".ico") return std::nullopt;
  }
  return icon;
}

}  // namespace orvane
