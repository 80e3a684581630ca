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

inline constexpr std::size_t SUBTITLE_MAX = 120;  // one-line texts
inline constexpr std::size_t NOTICE_MAX = 1200;   // multi-line texts
inline constexpr std::size_t TAG_MAX = 40;        // tags

// Longest safe name, in bytes: room is left for the temporary suffixes of a download.
inline constexpr std::size_t SERVER_NAME_MAX = 80;

// Why a server-given value cannot become a local file or folder name, or none when it can. The
// whole text is judged: no control character or stray byte anywhere (a NUL would cut the name
// short where the system reads it), then, blanks trimmed at both ends, not empty, at most
// SERVER_NAME_MAX bytes, not "." or "..", no leading ".", no separator or drive designator, and not
// a name the firmware folder keeps for itself ("_beta", download temporaries).
std::optional<std::string> unsafe_name_reason(const Json& n);

// The trimmed name, or none when unsafe_name_reason has a reason.
std::optional<std::string> safe_name(const Json& n);

// A server value as a refusal line names it: a text between quotes and escaped, anything else in
// its JSON form; cut short either way.
std::string shown_value(const Json& v);

// Tab, CR (and LF unless kept) become one space; other codes below 32, and 127, are dropped.
std::string strip_ctrl(std::string_view s, bool keep_newlines);

// One line: control characters out, white space runs made single spaces, ends trimmed, cut to
// `limit` code points with a final "…". "" for a value that is not text.
std::string safe_line(const Json& v, std::size_t limit = SUBTITLE_MAX);

// Several lines: control characters out but line feeds kept, ends trimmed, cut like a line.
std::string safe_message(const Json& v, std::size_t limit = NOTICE_MAX);

}  // namespace orvane
