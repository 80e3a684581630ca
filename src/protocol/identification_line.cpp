#include "protocol/identification_line.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "protocol/line_splitter.h"

namespace orvane {

namespace {

constexpr std::string_view PREFIX = "VKTN";
// The shortest identification line: no edition field.
constexpr std::size_t SHORTEST_LINE = IDENTIFICATION_FIELDS - 1;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_edition(std::string_view field) {
  field = trim_view(field);
  return field == "1" || field == "2";
}

// A dotted IPv4 address: the first of the address fields among the network settings.
bool is_address(std::string_view field) {
  const auto parts = split(trim_view(field), '.');
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
           return p.size() <= 3 && all_digits(p);
         });
}

// The last field that may hold a piece of the password, in a line of at least 8 fields. The
// line's end is all there is to go by: extra '|' only push the password to the right, and the
// network settings keep their place before the end. The edition alone does not tell the shape,
// since the last network setting may read "1" or "2" as well; the address field does: in a line
// with the edition it stands 8 fields from the end, without it 7.
std::size_t last_password_field(const std::vector<std::string_view>& fields) {
  const std::size_t n = fields.size();
  if (n >= SHORTEST_LINE && !fields.back().ends_with(LINE_DROPPED_NOTE_END)) {
    if (n >= IDENTIFICATION_FIELDS && is_edition(fields.back()) &&
        is_address(fields[n - SETTINGS_FIELDS])) {
      return n - 2 - SETTINGS_FIELDS;
    }
    // With or without the edition, the password ends before the last eight fields but one.
    if (is_address(fields[n - SETTINGS_FIELDS + 1])) return n - 1 - SETTINGS_FIELDS;
  }
  return n - 1;  // a short or cut line: nothing tells where the password ends
}

std::string join_masked(const std::vector<std::string_view>& fields, std::size_t first,
                        std::size_t last) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // One mask for the whole run, so not even the number of '|' inside the password shows.
    if (i > first && i <= last) continue;
    if (i) out += '|';
    out += i == first ? PASSWORD_MASK : fields[i];
  }
  return out;
}

}  // namespace

bool is_identification_line(std::string_view line) {
  return line.starts_with(PREFIX) && line.find('|') != std::string_view::npos;
}

std::optional<IdentificationFields> parse_identification_line(std::string_view line) {
  if (!is_identification_line(line)) return std::nullopt;
  const auto fields = split(line, '|');
  IdentificationFields f;
  f.id = std::string(fields[0]);
  if (fields.size() > 1) f.name = std::string(fields[1]);
  if (fields.size() > 4) f.firmware = std::string(fields[4]);
  if (fields.size() >= IDENTIFICATION_FIELDS) f.lite = fields.back() == "2";
  return f;
}

std::string mask_identification_line(std::string_view line) {
  const auto fields = split(line, '|');
  // Before field 7 there is no password; a line that is no identification line carries none.
  if (fields.size() <= PASSWORD_FIELD ||
      (line.find(PREFIX) == std::string_view::npos && fields.size() < SHORTEST_LINE)) {
    return std::string(line);
  }
  return join_masked(fields, PASSWORD_FIELD, last_password_field(fields));
}

}  // namespace orvane
