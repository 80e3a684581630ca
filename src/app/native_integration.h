#pragma once
// Best-effort native touches of the window and the process: DPI awareness and rounded corners
// on Windows, the window shadow elsewhere, the macOS menu-bar name, the transparency decision
// and the application icon. Each failure prints one console note and changes nothing else.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/types.h"
#include "platform/native_window.h"
#include "platform/platform_info.h"

namespace orvane {

inline constexpr int MACOS_OPAQUE_FROM_MAJOR = 26;

void set_dpi_awareness_win(const NativeWindowApi& api, const ConsoleFn& console);
void enable_rounded_corners_win(const NativeWindowApi& api, NativeWindow window,
                                const ConsoleFn& console);
void enable_window_shadow(const NativeWindowApi& api, NativeWindow window,
                          const ConsoleFn& console);
// What the window needs once it is shown: rounded corners on Windows, the shadow elsewhere.
void on_window_shown(Os os, const NativeWindowApi& api, NativeWindow window,
                     const ConsoleFn& console);

// macOS only: names the application in the menu bar.
void rename_app_mac(Os os, const NativeWindowApi& api, const ConsoleFn& console);

// First dot-separated number of a product version; "" counts as 0. Throws on anything else.
int macos_major(const std::string& product_version);

// Decides transparency and prepares the display before the window exists. Windows: DPI
// awareness, always opaque. macOS: the switch, else transparent below version 26, opaque when
// the version cannot be read. Other systems: transparent only with the switch.
bool prepare_display(Os os, bool transparent_switch, const NativeWindowApi& api,
                     const ConsoleFn& console);

// The application icon: the file if it exists, and on Windows only an ".ico" (any case).
std::optional<std::filesystem::path> choose_app_icon(Os os, const std::filesystem::path& icon);

}  // namespace orvane
