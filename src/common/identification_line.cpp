#include "common/identification_line.h"

#include <vector>

#include "common/text.h"

namespace orvane {
namespace {

constexpr std::string_view PREFIX = "VKTN";

// The edition field: "1" standard, "2" Lite; one or two digits leave room for a later edition.
bool looks_like_edition(std::string_view field) {
  field = trim_view(field);
  if (field.empty() || field.size() > 2) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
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
  if (!line.starts_with(PREFIX)) return std::nullopt;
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
  const std::size_t n = fields.size();
  if (line.starts_with(PREFIX) && n == IDENTIFICATION_FIELDS) {
    return join_masked(fields, PASSWORD_FIELD, PASSWORD_FIELD);
  }
  if (line.find(PREFIX) == std::string_view::npos && n < IDENTIFICATION_FIELDS) {
    return std::string(line);
  }
  // Extra '|' can only push the password to the right, and the fixed tail stays last: the
  // password lies between field 7 and the tail. Without an intact tail (a short line, a line cut
  // short) nothing tells where it ends.
  if (n >= IDENTIFICATION_FIELDS && looks_like_edition(fields.back())) {
    return join_masked(fields, PASSWORD_FIELD, n - 1 - FIXED_TAIL_FIELDS);
  }
  return std::string(PASSWORD_MASK);
}

}  // namespace orvane
