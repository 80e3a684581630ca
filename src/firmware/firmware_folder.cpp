/*
 * Produces escaped, log-safe forms of text and recognizes and clears the temporaries that
 * downloads leave behind. escape walks the text one code point at a time, using decode to check
 * each UTF-8 sequence; printable and quoted_name are thin wrappers over it.
 * clean_download_leftovers lists the root and its test build folder through entries_of and picks
 * leftovers with is_download_leftover. A set-aside folder whose target is gone is renamed back,
 * and every other leftover is removed. Each outcome is logged with printable names.
 */
#include "firmware/firmware_folder.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "common/text.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// The code point of the well-formed UTF-8 sequence at `i` and its length, or a length of 0.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms. Lead bytes
  // from 0xF5 up would exceed 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  }
  // An unknown lead byte, or a sequence cut off at the end of the text, counts as invalid.
  if (len == 0 || i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (E0 80 80 decodes to 0, below 0x800), UTF-16 surrogates and values
  // beyond the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// printable(), with quotes and backslashes escaped too when `quoting`, and at most `limit`
// characters followed by "…".
std::string escape(std::string_view s, bool quoting, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  char buf[12];
  // Each code point or invalid byte counts as one character; the continue path still passes
  // through ++chars. With a limit of 80 and exactly 80 characters, the loop ends before the check,
  // so no "…" is added.
  for (std::size_t i = 0; i < s.size(); ++chars) {
    if (chars == limit) return out + "\u2026";
    const auto [cp, len] = decode(s, i);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (is_control(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else if (quoting && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // Listing stops at the first error but keeps what it has; a missing folder, such as an absent
  // _beta, gives an empty list.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(*it);
  return out;
}

}  // namespace

bool is_download_leftover(std::string_view name) {
  // Lowered once so that every suffix test ignores case: "X.PART" and "TMP1.ZIP" both match.
  const std::string n = ascii_lower(name);
  return n.ends_with(FILLING_SUFFIX) || n.ends_with(PART_SUFFIX) || n.ends_with(SET_ASIDE_SUFFIX) ||
         (n.starts_with("tmp") && n.ends_with(".zip"));
}

bool is_reserved_name(std::string_view name) {
  return ascii_lower(name) == BETA_DIR_NAME || is_download_leftover(name);
}

std::string printable(std::string_view text) {
  return escape(text, false, std::string_view::npos);
}

std::string quoted_name(std::string_view text, std::size_t limit) {
  return '"' + escape(text, true, limit) + '"';
}

void clean_download_leftovers(const fs::path& root, const LogFn& log) {
  // The prefix marks entries of the test build folder in log lines, as in "_beta/1.5.41.bak".
  for (const fs::path& dir : {root, root / BETA_DIR_NAME}) {
    const std::string prefix = dir == root ? "" : std::string(BETA_DIR_NAME) + "/";
    for (const auto& e : entries_of(dir)) {
      const std::string name = e.path().filename().string();
      if (!is_download_leftover(name)) continue;
      std::error_code ec;
      // Between the two moves of a replacement the former folder is the only copy.
      if (name.ends_with(SET_ASIDE_SUFFIX)) {
        // For example, "1.5.41.bak" maps to the target "1.5.41".
        const fs::path target = dir / name.substr(0, name.size() - SET_ASIDE_SUFFIX.size());
        // symlink_status does not follow links, so a dangling link at the target still counts as
        // present. In that case the set-aside folder falls through and is removed.
        if (!fs::exists(fs::symlink_status(target, ec))) {
          const std::string folder = printable(prefix + target.filename().string());
          // If the rename fails, continue skips the removal below, so the only copy stays on disk.
          fs::rename(e.path(), target, ec);
          if (ec) {
            log("[WARN] Firmware folder " + folder + " not put back from " +
                printable(prefix + name) + " (" + ec.message() + ")");
          } else {
            log("[WARN] Firmware folder " + folder + " put back: its replacement was interrupted");
          }
          continue;
        }
      }
      // remove_all covers both the folders and the files that downloads leave.
      fs::remove_all(e.path(), ec);
      if (ec) {
        log("[WARN] Leftover of an interrupted download not removed: " + printable(prefix + name) +
            " (" + ec.message() + ")");
      } else {
        log("[WARN] Leftover of an interrupted download removed: " + printable(prefix + name));
      }
    }
  }
}

}  // namespace orvane
