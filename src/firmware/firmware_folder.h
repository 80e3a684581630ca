#pragma once
// The firmware folder's own names and their upkeep. A download works beside its target under a
// temporary name: "<name>.tmp" for a folder being filled, "<name>.part" for a file being
// written, "<name>.bak" for a former folder set aside while its replacement moves in, and
// "tmp*.zip" for an archive. Such names are never versions nor names the server may use, and
// what a killed run left of them is cleared at the next start.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/types.h"

namespace orvane {

// Test builds live in this subfolder of the firmware folder.
inline constexpr std::string_view BETA_DIR_NAME = "_beta";
inline constexpr std::string_view FILLING_SUFFIX = ".tmp";
inline constexpr std::string_view PART_SUFFIX = ".part";
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".bak";

// A temporary name of a download, in any letter case (folders on Windows and macOS ignore it).
bool is_download_leftover(std::string_view name);
// A name the firmware folder keeps for itself: the test build folder or a temporary name.
bool is_reserved_name(std::string_view name);

// `text` fit for a log line: control characters (C0, DEL, C1, line and paragraph separators)
// written as \uXXXX and bytes that are not UTF-8 as \xNN; everything else as it is.
std::string printable(std::string_view text);
// `text` between double quotes, escaped as printable() and with its quotes and backslashes
// escaped, cut to `limit` characters: the form in which a refused name is told.
std::string quoted_name(std::string_view text, std::size_t limit = 80);

// Clears what interrupted downloads left in the firmware folder and in its test build folder:
// a set-aside folder whose replacement never arrived is put back, every other temporary is
// removed. One line per entry; nothing else is touched.
void clean_download_leftovers(const std::filesystem::path& root, const LogFn& log);

}  // namespace orvane
