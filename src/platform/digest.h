#pragma once
// SHA-256 and MD5 from the system's cryptography library (OpenSSL's libcrypto on UNIX, CNG on
// Windows): downloads are checked against their catalog, flashed images against the chips.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

enum class DigestAlgorithm { md5, sha256 };

// One digest computed piece by piece. Throws std::runtime_error when the system library fails.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest in lowercase hexadecimal. Ends the computation: only once per object.
  std::string hex();

 private:
  // The raw digest bytes, from the system's implementation.
  std::string finish();

  struct State;
  std::unique_ptr<State> state_;
};

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace orvane
