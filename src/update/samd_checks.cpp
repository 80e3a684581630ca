/*
 * Checks run before bossac erases the SAMD. run_pre_erase_checks logs one context line with host,
 * bossac version, image fingerprint and port listing. It then refuses an image that
 * firmware_looks_valid rejects, probes the device with `bossac -i` through bossac_info, and
 * refuses when SAM-BA stays silent or the reported flash base is not EXPECTED_FLASH_ADDR. Each
 * refusal throws before any erase. The version text is kept process-wide until
 * reset_bossac_version_cache clears it.
 */
#include "update/samd_checks.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/synced.h"
#include "common/text.h"
#include "platform/digest.h"
#include "platform/platform_info.h"
#include "protocol/line_splitter.h"
#include "update/tool_runner.h"

namespace orvane {

namespace {

// Spells booleans as True or False in the diagnostic line.
const char* py_bool(bool b) {
  return b ? "True" : "False";
}

std::string errno_message(int err, const std::filesystem::path& path) {
  return std::error_code(err, std::generic_category()).message() + ": '" + path.string() + "'";
}

using File = std::ifstream;

// Opens for reading; throws std::runtime_error with the system's text.
File open_file(const std::filesystem::path& path) {
  // errno is cleared first so that a value left by an earlier call is not reported; a failed open
  // that sets no errno is reported as ENOENT.
  errno = 0;
  File f(path, std::ios::binary);
  if (!f) throw std::runtime_error(errno_message(errno ? errno : ENOENT, path));
  return f;
}

// Reads up to n bytes; throws on a read error (a folder, an I/O failure).
std::size_t read_some(File& f, unsigned char* buf, std::size_t n,
                      const std::filesystem::path& path) {
  errno = 0;
  f.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  // Only badbit counts as an error; reaching end of file sets eof and fail, which is the normal
  // end, and gcount then gives the bytes read, 0 at the end.
  if (f.bad()) throw std::runtime_error(errno_message(errno ? errno : EIO, path));
  return static_cast<std::size_t>(f.gcount());
}

// The version text of the first help run of this program run.
Synced<std::optional<std::string>>& version_cache() {
  // A function-local static: one cache for the whole process, shared by every caller of
  // bossac_version.
  static Synced<std::optional<std::string>> cache;
  return cache;
}

// Short name of a failed run, shown as the error kind.
const char* kind_of_start_error() {
  return "ProcessStartError";
}

std::uint64_t parse_number(const std::string& text) {
  try {
    // The hex branch needs at least one character after "0x"; "0x2000" gives 8192, as does "8192"
    // in decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      return std::stoull(text.substr(2), nullptr, 16);
    }
    return std::stoull(text, nullptr, 10);
  } catch (const std::exception&) {
    // Overflow, e.g. a thirty-digit run, makes stoull throw; UINT64_MAX then differs from the
    // expected base, so the caller refuses.
    return UINT64_MAX;  // too large to be a flash address: a known, wrong base
  }
}

// The trimmed, non-empty lines of a tool's output, each capped in length.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  // A bare '\r' also ends a line, so text rewritten in place with carriage returns splits into
  // lines too.
  LineSplitter splitter(LineSplitter::Options{.cr_ends_line = true});
  const auto keep = [&](std::string_view raw) {
    auto line = trim(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  };
  splitter.feed(text, keep);
  // A last line with no line end stays pending in the splitter and is taken here.
  keep(splitter.take_pending());
  return lines;
}

bool is_blank(char c) {
  return BLANKS.find(c) != std::string_view::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::uint64_t> bossac_address(std::string_view line) {
  constexpr std::string_view key = "Address";
  // Each case-insensitive "Address" is tried in turn. An occurrence not followed by optional
  // blanks, a colon and a number is skipped, and the search resumes one character later. "Address
  // : 0x2000" gives 8192; "Address: none" is skipped.
  for (auto at = find_nocase(line, key); at != std::string_view::npos;
       at = find_nocase(line, key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t end = i;
    // "0x" with no hex digit after it falls to the decimal branch, which reads just the "0" and
    // gives 0.
    if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
        is_hex_digit(line[i + 2])) {
      end = i + 2;
      while (end < line.size() && is_hex_digit(line[end])) ++end;
    } else {
      while (end < line.size() && is_digit(line[end])) ++end;
    }
    if (end > i) return parse_number(std::string(line.substr(i, end - i)));
  }
  return std::nullopt;
}

std::string hex_lower(std::uint64_t value) {
  char buf[24];
  // "%llx" is lowercase hex with no prefix; 16 digits and the terminator fit in 24 bytes.
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string firmware_fingerprint(const std::filesystem::path& path) {
  try {
    File f = open_file(path);
    Digest sha256(DigestAlgorithm::sha256);
    unsigned char buf[65536];
    std::uint64_t size = 0;
    for (;;) {
      // The file is hashed in 64 KiB pieces while the total size is counted.
      std::size_t got = read_some(f, buf, sizeof buf, path);
      if (got == 0) break;
      size += got;
      sha256.update(buf, got);
    }
    const std::string hex = sha256.hex();
    // The result reads like "12345 bytes sha256:" followed by the first 12 hex digits.
    return std::to_string(size) + " bytes sha256:" + hex.substr(0, 12);
  } catch (const std::exception& e) {
    // Failures become text rather than an exception, so the context line is always logged.
    return std::string("UNREADABLE (") + e.what() + ")";
  }
}

std::string comport_snapshot(const SerialLayer& layer) {
  std::string out;
  for (const auto& p : layer.list()) {
    if (!out.empty()) out += ", ";
    // A port without USB ids shows "None" for each missing part; an empty listing gives "(none)".
    out += p.path + "=" + p.vid.value_or("None") + ":" + p.pid.value_or("None");
  }
  return out.empty() ? "(none)" : out;
}

std::string bossac_version(ProcessRunner& processes, const std::filesystem::path& tool,
                           std::chrono::milliseconds timeout) {
  // The first call's text is kept even when the probe failed or timed out, so later calls never
  // rerun `--help` until the cache is reset.
  if (auto cached = version_cache().get()) return *cached;
  std::string version;
  try {
    ProcessResult r = processes.run({tool.string(), "--help"}, timeout, true);
    if (r.timed_out) {
      version = "unknown (Timeout)";
    } else {
      version = "unknown";
      // Standard output and error are scanned together. The version is the text from "Version" to
      // the end of the first line that contains it.
      for (const auto& line : output_lines(r.out + r.err)) {
        if (auto at = line.find("Version"); at != std::string::npos) {
          version = trim(std::string_view(line).substr(at));
          break;
        }
      }
    }
  } catch (const ProcessStartError&) {
    version = std::string("unknown (") + kind_of_start_error() + ")";
  } catch (const std::exception&) {
    version = "unknown (Error)";
  }
  version_cache().set(version);
  return version;
}

void reset_bossac_version_cache() {
  version_cache().set(std::nullopt);
}

BossacInfo bossac_info(ProcessRunner& processes, const std::filesystem::path& tool,
                       const std::string& port_path, const std::string& label, const LogFn& log,
                       std::chrono::milliseconds timeout) {
  ProcessResult r;
  try {
    r = processes.run({tool.string(), "-p", port_path, "-i"}, timeout, true);
  } catch (const ProcessStartError& e) {
    log("[DIAG] " + label + " bossac -i probe error: " + kind_of_start_error() + ": " + e.what());
    return {};
  } catch (const std::exception& e) {
    log("[DIAG] " + label + " bossac -i probe error: Error: " + e.what());
    return {};
  }
  if (r.timed_out) {
    // The timeout is shown in whole seconds, truncated: 1500 ms prints "1s".
    log("[DIAG] " + label + " bossac -i probe TIMEOUT after " +
        std::to_string(timeout.count() / 1000) + "s (SAM-BA silent?)");
    return {};
  }
  bool banner = false;
  std::optional<std::uint64_t> base;
  for (const auto& line : output_lines(valid_utf8(r.out + r.err))) {
    if (bossac_connected(line)) banner = true;
    if (auto address = bossac_address(line)) base = address;
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string key = trim(std::string_view(line).substr(0, colon));
      // Only lines whose key before the first colon is "Device" or "Address" are echoed to the
      // log.
      if (key == "Device" || key == "Address") log("[INFO-i] " + label + " " + line);
    }
  }
  // A nonzero exit means no answer, even when a banner or an address was seen; those then only
  // show in the diagnostic line.
  if (r.exit_code != 0) {
    log("[DIAG] " + label + " bossac -i exit=" + std::to_string(r.exit_code) +
        " banner=" + py_bool(banner) + " → SAM-BA injoignable");
    return {};
  }
  // Answered; the flash base may still be empty when no "Address" line parsed.
  return {true, base};
}

void run_pre_erase_checks(const StepContext& io, const std::filesystem::path& tool,
                          const std::string& port_path, const std::string& firmware_path,
                          const std::string& label, const LogFn& log,
                          const SamdCheckOptions& options) {
  // The host description is computed once per process.
  static const std::string platform = host_description();
  const std::filesystem::path image(firmware_path);
  log("[CTX] " + label + " host=" + platform + " bossac=[" +
      bossac_version(io.processes, tool, options.version_timeout) + "] path=" + tool.string() +
      " port=" + port_path + " fw=" + image.filename().string() + " [" +
      firmware_fingerprint(image) + "] usb=" + comport_snapshot(io.serial));

  // The image is checked before the probe, so a bad image never reaches the device.
  auto [valid, detail] = firmware_looks_valid(image);
  if (!valid) {
    log("[DIAG] " + label + " firmware sanity FAILED: " + detail + " — flash refused (no erase)");
    throw std::runtime_error("[" + label + "] firmware sanity failed: " + detail);
  }
  log("[CTX] " + label + " firmware sanity ok (" + detail + ")");

  const BossacInfo info =
      bossac_info(io.processes, tool, port_path, label, log, options.info_timeout);
  if (!info.answered) {
    log("[DIAG] " + label +
        " SAM-BA silent on -i probe — aborting BEFORE erase (device left recoverable)");
    throw std::runtime_error("[" + label + "] SAM-BA not responding (pre-erase probe)");
  }
  // A missing base only warns and flashing goes on; a base that differs from the expected one
  // throws.
  if (!info.flash_base) {
    log("[DIAG] " + label +
        " ⚠ 'Address' not reported by bossac -i — write base NOT verifiable (0x2000 expected). "
        "Flashing anyway (unusual binary).");
  } else if (*info.flash_base != EXPECTED_FLASH_ADDR) {
    const std::string base = hex_lower(*info.flash_base);
    log("[DIAG] " + label + " bossac would write at 0x" + base +
        " instead of 0x2000 → REFUSED (would overwrite the bootloader = brick). Wrong bossac "
        "binary: use the Arduino/Adafruit build (Address=0x2000).");
    throw std::runtime_error("[" + label + "] unsafe bossac flash base 0x" + base +
                             " (expected 0x2000) — refusing to avoid bricking");
  } else {
    log("[CTX] " + label + " bossac flash base=0x2000 → OK, bootloader (0x0-0x2000) preserved");
  }
}

}  // namespace orvane
