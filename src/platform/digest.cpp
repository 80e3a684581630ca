/*
 * Turns a finished digest into lowercase hex text; md5_hex and sha256_hex hash one whole buffer.
 */
#include "platform/digest.h"

namespace orvane {

std::string Digest::hex() {
  static constexpr char digits[] = "0123456789abcdef";
  const std::string raw = finish();
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: byte 0xA7 gives 'a' then '7'.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  Digest d(DigestAlgorithm::md5);
  d.update(data);
  return d.hex();
}

std::string sha256_hex(std::string_view data) {
  Digest d(DigestAlgorithm::sha256);
  d.update(data);
  return d.hex();
}

}  // namespace orvane
