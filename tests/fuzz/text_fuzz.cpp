// The text sanitisers on arbitrary bytes: results never exceed their limit in code points and
// never hold a control character (line feeds aside in messages).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/server_text.h"

namespace {

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_ctrl(const std::string& s, bool newline_ok) {
  for (const unsigned char c : s)
    if ((c < 32 && !(newline_ok && c == '\n')) || c == 127) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const orvane::Json value(text);  // a text value, whatever its bytes
  (void)orvane::safe_name(value);
  const std::string line = orvane::safe_line(value, limit);
  const std::string message = orvane::safe_message(value, limit);
  if (code_points(line) > limit || code_points(message) > limit) std::abort();
  if (has_ctrl(line, false) || has_ctrl(message, true)) std::abort();
  if (has_ctrl(orvane::strip_ctrl(text, false), false)) std::abort();
  return 0;
}
