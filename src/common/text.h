#pragma once
// Small text helpers for bytes that come from devices and child processes.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Drops every byte that is not part of a well-formed UTF-8 sequence (overlong forms, surrogates
// and code points beyond U+10FFFF included), so the result is safe for JSON; decoding resumes on
// the next byte.
inline std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (std::size_t i = 0; i < in.size();) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    }
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = byte(i + k);
      ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// Space, tab, CR, LF, form feed and vertical tab.
inline constexpr std::string_view BLANKS = " \t\r\n\f\v";

// The part of `s` without blanks at both ends.
inline std::string_view trim_view(std::string_view s) {
  const auto b = s.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(BLANKS) - b + 1);
}

// Without blanks at both ends.
inline std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

// ASCII letters in lowercase; other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The pieces between the separators; n separators always give n + 1 pieces. The views point
// into `s`.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace orvane
