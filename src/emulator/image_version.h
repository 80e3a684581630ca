#pragma once
// How the emulated chips know which firmware they run: from the image in their flash, never from
// a setting, so a write, an interrupted write or an erase shows in what the device reports.
//
// Every synthetic image (scripts/gen-firmwares, and the emulator's own start images) carries a
// marker text "ORVANE SYNTHETIC <what> <version> - ..." ended by a NUL byte. Its version is the
// first word of the marker made of dotted whole numbers ("2.0.0"); an image without a marker, or
// whose marker has no such word, carries no version the device could report.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emu {

inline constexpr std::string_view IMAGE_MARKER = "ORVANE SYNTHETIC ";

std::optional<std::string> image_version(std::span<const std::uint8_t> image);

// The marker of an emulator start image: `what` at `version`, NUL included.
std::vector<std::uint8_t> start_marker(const std::string& what, const std::string& version);

// Dotted whole numbers, at least two ("2.0", "1.5.41").
bool is_version_text(std::string_view text);

}  // namespace orvane::emu
