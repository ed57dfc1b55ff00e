/*
 * Wraps an OpenSSL digest context in a movable hasher: construction starts the hash, update feeds
 * it any number of times, and finish ends it and marks the context spent. The two free functions
 * turn the result into lowercase hex text.
 */
#include "vexil_build/src/sha256.h"

#include "base/fatal.h"

#include <openssl/evp.h>

namespace vexil::build {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 is not available");
}

// The destructor and moves are defaulted here because the unique_ptr needs the complete Context to
// delete it, and the header only declares that type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // The pointer is null once the hasher has been moved from.
  VX_ASSERT(context_ && !context_->finished);
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    fatal("SHA-256 update failed");
}

Sha256Bytes Sha256::finish() {
  VX_ASSERT(context_ && !context_->finished);
  context_->finished = true;
  Sha256Bytes out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1 || length != out.size())
    fatal("SHA-256 finish failed");
  return out;
}

std::string hex_digest_text(const Sha256Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xA3 gives "a", then "3".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hex_digest_text(hasher.finish());
}

}  // namespace vexil::build
