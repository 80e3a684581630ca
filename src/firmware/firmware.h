#pragma once
// Version rules: how dotted version texts ("1.5.41") are compared, sorted and read from file
// names. Stateless; any thread may call them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Version assumed when a file name carries none (callers that want "" pass it explicitly).
inline constexpr std::string_view DEFAULT_FALLBACK_VERSION = "1.5.30";
// The downgrade floor: the oldest version the firmware picker offers.
inline constexpr std::string_view FIRMWARE_MIN_DOWNGRADE = "1.5.41";

// A version's whole-number parts, compared element by element (a shorter prefix sorts lower).
// Parts are signed 64-bit; a part beyond that range is unreadable, like one with letters.
using VersionKey = std::vector<std::int64_t>;

// 1 when `first` is newer, -1 when older, 0 when equal ("1.5" equals "1.5.0").
// Throws std::invalid_argument when a part is not a whole number (e.g. "1.5.x", "").
int compare_versions(std::string_view first, std::string_view second);

// The first "N.N.N" run in the last component of `path`, else `fallback`.
std::string version_from_filename(std::string_view path,
                                  std::string_view fallback = DEFAULT_FALLBACK_VERSION);

// Sort key of a version: its whole-number parts, or {0} when any part is unreadable.
VersionKey version_key(std::string_view v);

// The highest readable version of `names` (the first of equal keys), or "".
std::string max_version(const std::vector<std::string>& names);

}  // namespace orvane
