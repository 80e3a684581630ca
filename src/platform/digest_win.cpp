// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

#include "platform/digest.h"

namespace orvane {

namespace {

// An algorithm provider is opened once for the process and shared by every hash object.
BCRYPT_ALG_HANDLE provider(DigestAlgorithm algorithm) {
  // Function-local statics are initialised once, even when threads race here. A provider that
  // fails to open stays null for the whole process, and every later constructor for that algorithm
  // throws.
  static const auto open = [](const wchar_t* name) {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, name, nullptr, 0)) ? h : nullptr;
  };
  static const BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
  return algorithm == DigestAlgorithm::md5 ? md5 : sha256;
}

}  // namespace

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The digest size CNG reports for the algorithm, read in the constructor. finish sizes its
  // output to it: 16 bytes for MD5, 32 for SHA-256.
  DWORD length = 0;
  bool finished = false;
  ~State() {
    // The constructor can throw before the hash exists, and State is then destroyed with hash
    // still null, so only a created hash is destroyed.
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE alg = provider(algorithm);
  DWORD got = 0;
  if (alg == nullptr ||
      !BCRYPT_SUCCESS(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH,
                                        reinterpret_cast<PUCHAR>(&state_->length),
                                        sizeof state_->length, &got, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error(algorithm == DigestAlgorithm::md5 ? "MD5 unavailable"
                                                               : "SHA-256 unavailable");
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (state_->finished) throw std::logic_error("digest already finished");
  // CNG takes the length as a 32-bit count.
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Pieces of at most 0x40000000 bytes fit a ULONG. For example, 3 GiB goes in three calls, each
    // advancing p and reducing size by the piece.
    const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(p), n, 0)))
      throw std::runtime_error("digest failed");
    p += n;
    size -= n;
  }
}

std::string Digest::finish() {
  if (state_->finished) throw std::logic_error("digest already finished");
  // Marked before the call, so a failed BCryptFinishHash cannot be followed by another finish on
  // the same object.
  state_->finished = true;
  std::string out(state_->length, '\0');
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), state_->length, 0)))
    throw std::runtime_error("digest failed");
  return out;
}

}  // namespace orvane
