/*
 * Wraps one OpenSSL digest context: the constructor starts it, update feeds it in call order, and
 * finish closes it and encodes the result.
 */
#include "core/files/sha256.hpp"

#include <array>
#include <cstdlib>

#include "proto/pairing.hpp"

namespace quillmere::sha256 {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
  // SHA-256 fills 32 of the buffer's 64 bytes, so just that part is encoded.
  return pairing::b64(std::span<const std::uint8_t>(out.data(), length));
}

}  // namespace quillmere::sha256
