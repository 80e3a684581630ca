// The identification line's reader and its password mask on arbitrary bytes. An even first byte
// takes the rest as one line: the mask never grows a line it leaves alone, and masking twice
// changes nothing more. An odd first byte builds a line from the rest, pieces cut at NUL bytes
// (stray bytes, serial number, name, three fields, firmware, network name, password, eight
// network settings, then the edition when the first byte asks for one), the password between
// 0x01 and 0x02 and those bytes nowhere else: no piece of it may survive the mask, and the
// reader never returns it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/identification_line.h"

namespace {

constexpr char PW_OPEN = '\x01';
constexpr char PW_CLOSE = '\x02';

std::string without(std::string_view s, std::string_view drop) {
  std::string out;
  for (const char c : s)
    if (drop.find(c) == std::string_view::npos) out += c;
  return out;
}

bool holds_password(std::string_view s) {
  return s.find(PW_OPEN) != std::string_view::npos || s.find(PW_CLOSE) != std::string_view::npos;
}

void check_any_line(std::string_view line) {
  const std::string masked = orvane::mask_identification_line(line);
  if (orvane::mask_identification_line(masked) != masked) std::abort();
  if (masked != line && line.find('|') == std::string_view::npos) std::abort();
  if (const auto f = orvane::parse_identification_line(line)) {
    if (!orvane::is_identification_line(line) || f->id.empty()) std::abort();
  }
}

void check_built_line(std::uint8_t flags, std::string_view rest) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; pieces.size() < 17; ++at) {
    const auto end = rest.find('\0', at);
    pieces.emplace_back(without(rest.substr(at, end == std::string_view::npos ? end : end - at),
                                std::string_view("\x01\x02", 2)));
    if (end == std::string_view::npos) break;
    at = end;
  }
  pieces.resize(17);
  std::string line = pieces[0] + "VKTN" + pieces[1];
  for (std::size_t i = 2; i <= 7; ++i) line += "|" + pieces[i];
  line += "|" + std::string(1, PW_OPEN) + pieces[8] + PW_CLOSE;
  // The device's own settings hold no '|', and its mode is no address.
  line += "|m" + without(pieces[9], "|");
  for (std::size_t i = 10; i <= 16; ++i) line += "|" + without(pieces[i], "|");
  if (flags & 2) line += (flags & 4) ? "|2" : "|1";

  const std::string masked = orvane::mask_identification_line(line);
  if (holds_password(masked)) std::abort();
  // The reader gets the line without the stray bytes, as the splitter and the trim leave it.
  const auto f = orvane::parse_identification_line(std::string_view(line).substr(pieces[0].size()));
  if (f && (holds_password(f->id) || holds_password(f->name) || holds_password(f->firmware)))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check_built_line(data[0], rest);
  } else {
    check_any_line(rest);
  }
  return 0;
}
