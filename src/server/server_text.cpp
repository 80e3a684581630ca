#include "server/server_text.h"

#include <vector>

#include "common/text.h"
#include "firmware/firmware_folder.h"

namespace orvane {

namespace {

// One character of a text: its bytes and code point. A byte that does not start a well-formed
// UTF-8 sequence stands alone (as U+FFFD for the tests below), so any byte string is handled.
struct Unit {
  std::size_t pos;
  std::size_t len;
  char32_t cp;
};

std::vector<Unit> units_of(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      out.push_back({i, len, cp});
      i += len;
    } else {
      out.push_back({i, 1, 0xFFFD});
      ++i;
    }
  }
  return out;
}

// White space as the usual Unicode text functions see it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  const auto u = units_of(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_space(u[b].cp)) ++b;
  while (e > b && is_space(u[e - 1].cp)) --e;
  if (b == e) return "";
  return std::string(s.substr(u[b].pos, u[e - 1].pos + u[e - 1].len - u[b].pos));
}

// At most `limit` characters: longer texts keep `limit` - 1 and end with "…".
std::string cut(std::string s, std::size_t limit) {
  const auto u = units_of(s);
  if (u.size() <= limit) return s;
  if (limit == 0) return "";
  s.resize(u[limit - 1].pos);
  return s + "\u2026";
}

std::string safe_line_text(std::string_view s, std::size_t limit) {
  const std::string clean = strip_ctrl(s, false);
  std::string joined;
  bool pending_space = false;
  for (const Unit& u : units_of(clean)) {
    if (is_space(u.cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(clean, u.pos, u.len);
  }
  return cut(std::move(joined), limit);
}

// A name Windows keeps for a device (CON, NUL, COM1, ...), with or without an extension: a file
// of that name would be the device, on any system the folder may be copied to.
bool is_device_name(std::string_view t) {
  const std::string stem = ascii_lower(t.substr(0, t.find('.')));
  for (const char* d : {"con", "prn", "aux", "nul"})
    if (stem == d) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> unsafe_name_reason(const Json& n) {
  if (!n.is_string()) return "not text";
  const std::string& raw = n.get_ref<const std::string&>();
  if (printable(raw) != raw) return "control character or invalid UTF-8";
  const std::string t = trim_unicode(raw);
  if (t.empty()) return "empty";
  if (t.size() > SERVER_NAME_MAX)
    return "longer than " + std::to_string(SERVER_NAME_MAX) + " bytes";
  if (t == "." || t == "..") return "a folder reference";
  if (t.front() == '.') return "leading dot";
  if (t.find_first_of("/\\:") != std::string::npos) return "separator or drive designator";
  if (is_reserved_name(t)) return "reserved name";
  if (is_device_name(t)) return "a device name";
  // Windows drops a final dot: the file would not have the name asked for.
  if (t.back() == '.') return "trailing dot";
  return std::nullopt;
}

std::optional<std::string> safe_name(const Json& n) {
  if (unsafe_name_reason(n)) return std::nullopt;
  return trim_unicode(n.get_ref<const std::string&>());
}

std::string shown_value(const Json& v) {
  if (v.is_string()) return quoted_name(v.get_ref<const std::string&>());
  return cut(printable(v.dump(-1, ' ', false, Json::error_handler_t::replace)), 80);
}

std::string strip_ctrl(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' && keep_newlines) {
      out += '\n';
    } else if (c == '\t' || c == '\r' || c == '\n') {
      out += ' ';
    } else if (c >= 32 && c != 127) {
      out += ch;
    }
  }
  return out;
}

std::string safe_line(const Json& v, std::size_t limit) {
  if (!v.is_string()) return "";
  return safe_line_text(v.get_ref<const std::string&>(), limit);
}

std::string safe_message(const Json& v, std::size_t limit) {
  if (!v.is_string()) return "";
  return cut(trim_unicode(strip_ctrl(v.get_ref<const std::string&>(), true)), limit);
}

}  // namespace orvane
