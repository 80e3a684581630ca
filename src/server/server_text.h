#pragma once
// Server-given names and texts made safe: the safe-name test for anything that becomes a local
// file or folder name or part of an address, and the sanitisers for anything shown to the user.
// Lengths count Unicode code points; a cut never splits a UTF-8 sequence.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace orvane {

inline constexpr std::size_t _SUBTITLE_MAX = 120;  // one-line texts
inline constexpr std::size_t _NOTICE_MAX = 1200;   // multi-line texts
inline constexpr std::size_t _TAG_MAX = 40;        // tags

// The trimmed name, or none when the value is not text or not a safe name (empty, a separator,
// a drive designator, "." or "..", or a leading ".").
std::optional<std::string> _safe_name(const Json& n);

// Tab, CR (and LF unless kept) become one space; other codes below 32, and 127, are dropped.
std::string _strip_ctrl(std::string_view s, bool keep_newlines);

// One line: control characters out, white space runs made single spaces, ends trimmed, cut to
// `limit` code points with a final "…". "" for a value that is not text.
std::string _safe_line(const Json& v, std::size_t limit = _SUBTITLE_MAX);

// Several lines: control characters out but line feeds kept, ends trimmed, cut like a line.
std::string _safe_message(const Json& v, std::size_t limit = _NOTICE_MAX);

}  // namespace orvane
