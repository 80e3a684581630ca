/*
 * Finds the version a synthetic image reports by locating its marker text and taking the first
 * word made of dotted numbers. Also builds the NUL-ended marker the emulator puts into its start
 * images.
 */
#include "emulator/image_version.h"

namespace orvane::emu {
namespace {

// A marker is printable text; anything else (its NUL, or filler) ends it.
constexpr std::size_t MARKER_MAX = 256;

}  // namespace

bool is_version_text(std::string_view text) {
  // Leading, trailing or doubled dots fail, and at least one dot is needed: "1.5" passes, while
  // "15" and "1..5" fail. The front check keeps text[i - 1] in range.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  bool dot = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i - 1] == '.') return false;
      dot = true;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return dot;
}

std::optional<std::string> image_version(std::span<const std::uint8_t> image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  const auto at = bytes.find(IMAGE_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  // Only the first marker found counts. Its text stops after 256 bytes or at the first byte
  // outside printable ASCII.
  std::string_view marker = bytes.substr(at, MARKER_MAX);
  std::size_t end = 0;
  while (end < marker.size() && marker[end] >= 0x20 && marker[end] <= 0x7E) ++end;
  marker = marker.substr(0, end);
  // Words are split on single spaces, and the marker's own words fail the test, so "ORVANE
  // SYNTHETIC wifi 2.0.0 - x" gives "2.0.0".
  while (!marker.empty()) {
    const auto space = marker.find(' ');
    const std::string_view word = marker.substr(0, space);
    if (is_version_text(word)) return std::string(word);
    if (space == std::string_view::npos) break;
    marker.remove_prefix(space + 1);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> start_marker(const std::string& what, const std::string& version) {
  const std::string text =
      std::string(IMAGE_MARKER) + what + " " + version + " - emulator start image";
  std::vector<std::uint8_t> out(text.begin(), text.end());
  // The NUL byte is what ends the marker text when image_version() scans it.
  out.push_back(0);
  return out;
}

}  // namespace orvane::emu
