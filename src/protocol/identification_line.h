#pragma once
// The device's answer to "#?" ("VKTN-...|name|...", fields separated by '|'): the one test of
// what is such a line, the one place that reads it and the one place that masks it. Field 7
// carries the WiFi password, which must never reach a log, the page or an upload. A '|' inside
// the device name, the network name or the password, or stray bytes before the line, move it to
// the right of position 7, and older firmware leaves the edition field out; so the mask finds the
// end of the password from the fixed fields that close the line, and where it cannot be sure of
// the line's shape it masks every field that could hold a piece of the password.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// What replaces the password; fixed, so that not even its length shows.
inline constexpr std::string_view PASSWORD_MASK = "********";
// Fields of a clean line: 0 serial number, 1 name, 4 firmware, 6 network name, 7 password,
// 8 to 15 further network settings (8 the mode, 9 to 11 the address, mask and gateway),
// 16 edition ("1" standard, "2" Lite; missing on older firmware).
inline constexpr std::size_t IDENTIFICATION_FIELDS = 17;
inline constexpr std::size_t PASSWORD_FIELD = 7;
// The network settings after the password, and the edition after them.
inline constexpr std::size_t SETTINGS_FIELDS = 8;

struct IdentificationFields {
  std::string id;        // field 0
  std::string name;      // field 1, "" when missing
  std::string firmware;  // field 4, "" when missing
  bool lite = false;     // edition "2"
};

// An identification line: begins with "VKTN" and has a '|'.
bool is_identification_line(std::string_view line);

// The fields the program reads, for an identification line; nothing for any other line. A short
// line reads the missing fields as "" and standard. The edition is the last field of a line with
// at least 17 fields, so a '|' inside the network name or the password does not move it.
std::optional<IdentificationFields> parse_identification_line(std::string_view line);

// The line fit for a log: every field that may hold the WiFi password becomes one PASSWORD_MASK,
// and nothing else changes. A line that cannot be an identification line (it neither contains
// "VKTN" nor has the 16 fields of the shortest one), or that ends before field 7, is returned
// unchanged. Otherwise the masked fields run from field 7 to the field before the network
// settings when the line's end shows them (with the edition after them when it is certainly
// there), and to the end of the line when it does not (a short or cut line).
std::string mask_identification_line(std::string_view line);

}  // namespace orvane
