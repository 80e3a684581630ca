/*
 * Computes MD5 or SHA-256 through OpenSSL's EVP interface. The constructor binds a fresh context
 * to the algorithm, update feeds bytes into it, and finish reads out the raw digest once. A
 * finished flag turns any later update or finish into std::logic_error. State's destructor frees
 * the context along with the Digest.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/digest.h"

namespace orvane {

struct Digest::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const EVP_MD* md = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
    throw std::runtime_error(algorithm == DigestAlgorithm::md5 ? "MD5 unavailable"
                                                               : "SHA-256 unavailable");
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (state_->finished) throw std::logic_error("digest already finished");
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) throw std::runtime_error("digest failed");
}

std::string Digest::finish() {
  if (state_->finished) throw std::logic_error("digest already finished");
  // Set before the final call, so a failed finish still counts as finished and cannot be retried.
  state_->finished = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace orvane
