/*
 * Reads the first four bytes of a file as a little-endian 32-bit word and accepts the image only
 * when that word lies within STACK_POINTER_MIN to STACK_POINTER_MAX. The detail text gives the
 * system error, the short length, or the word in hex.
 */
#include "firmware/samd_image.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace orvane {

std::pair<bool, std::string> firmware_looks_valid(const std::filesystem::path& path) {
  const auto failure = [&path](int err) {
    return std::error_code(err, std::generic_category()).message() + ": '" + path.string() + "'";
  };
  unsigned char b[4];
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  // The stream may not set errno, so an unexplained open failure is reported as ENOENT.
  if (!f) return {false, failure(errno ? errno : ENOENT)};
  errno = 0;
  f.read(reinterpret_cast<char*>(b), sizeof b);
  if (f.bad()) return {false, failure(errno ? errno : EIO)};  // a folder, an I/O failure
  const auto n = static_cast<std::size_t>(f.gcount());
  // A 3-byte file gives "too small (3 bytes)".
  if (n < 4) return {false, "too small (" + std::to_string(n) + " bytes)"};
  // The bytes 00 80 00 20 give 0x20008000, which lies inside the accepted range.
  const std::uint32_t sp =
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", sp);
  if (sp < STACK_POINTER_MIN || sp > STACK_POINTER_MAX)
    return {false,
            std::string("bad initial SP 0x") + hex + " (not SRAM — corrupt/truncated image?)"};
  return {true, std::string("SP=0x") + hex};
}

}  // namespace orvane
