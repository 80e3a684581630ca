#pragma once
// The device's identification line ("VKTN-...|name|...", fields separated by '|'): the one place
// that reads it and the one place that masks it. Field 7 carries the WiFi password, which must
// never reach a log, the page or an upload; a '|' inside the network name or the password, or
// stray bytes before the line, move it away from position 7, so anything that is not a clean line
// is masked more widely.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// What replaces the password; fixed, so that not even its length shows.
inline constexpr std::string_view PASSWORD_MASK = "********";
// Fields of a clean line: 0 serial number, 1 name, 4 firmware, 6 network name, 7 password,
// 8 to 15 further network settings, 16 edition ("2" Lite).
inline constexpr std::size_t IDENTIFICATION_FIELDS = 17;
inline constexpr std::size_t PASSWORD_FIELD = 7;
// The fields after the password whose meaning is fixed: the eight network settings and the
// edition. Whatever lies between field 7 and them may hold a piece of the password.
inline constexpr std::size_t FIXED_TAIL_FIELDS = 9;

struct IdentificationFields {
  std::string id;        // field 0
  std::string name;      // field 1, "" when missing
  std::string firmware;  // field 4, "" when missing
  bool lite = false;     // edition "2"
};

// A line as the device's console prints it in answer to "#?": begins with "VKTN" and has '|'.
bool is_identification_line(std::string_view line);

// The fields the program reads, for any line that begins with "VKTN"; nothing otherwise. A short
// line reads the missing fields as "" and standard. The edition is the last field of a line with
// at least 17 fields, so a '|' inside the network name or the password does not move it.
std::optional<IdentificationFields> parse_identification_line(std::string_view line);

// The line fit for a log. A clean line (begins with "VKTN", exactly 17 fields) has field 7
// replaced by PASSWORD_MASK. A line that may be an identification line in any other shape (it
// contains "VKTN" somewhere, or has 17 fields or more) has every field that could hold the
// password masked: fields 7 up to the fixed tail when that tail is intact, otherwise (a short or
// cut line) the whole line. Any other line is returned unchanged.
std::string mask_identification_line(std::string_view line);

}  // namespace orvane
