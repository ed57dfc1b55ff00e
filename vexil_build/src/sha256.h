// Incremental SHA-256 (OpenSSL's libcrypto underneath), shared by the build-time table generator
// and the engine's program digests so that both hash the same bytes the same way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexil::build {

using Sha256Bytes = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the hash; the hasher is spent afterwards and must not be updated or finished again.
  Sha256Bytes finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lowercase hexadecimal digits, the bytes in order, without separators.
std::string hex_digest_text(const Sha256Bytes& bytes);

// The hex digest text of `bytes` hashed in one go.
std::string sha256_hex(std::string_view bytes);

}  // namespace vexil::build
