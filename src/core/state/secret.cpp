/*
 * Encrypts and authenticates byte strings with ChaCha20-Poly1305 under a single key kept in the
 * keychain. A sealed value is laid out as magic, nonce, ciphertext and tag, and both seal and open
 * take their offsets from that order. The key is fetched on first use, created when the keychain
 * has none, and then held in the cache under its mutex. Writing a file gets the key, seals the
 * bytes and hands them to an atomic write.
 */
#include "core/state/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace quillmere::secret {
namespace {

constexpr std::string_view kDamaged = "sealed secret is damaged or uses another key";
constexpr std::size_t kHeaderBytes = kMagic.size() + kNonceBytes;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

using state_file::Outcome;

// A short input, a missing magic and a failed tag check share this error; a failed tag cannot tell
// a wrong key from changed bytes.
Error damaged() { return Error::of(Outcome::Damaged, std::string(kDamaged)); }
Error unavailable(std::string_view what, keychain::Error error) {
  return Error{Outcome::KeychainUnavailable, std::string(what) + error.text, error.failure};
}
Error other(std::string text) { return Error::of(Outcome::Other, std::move(text)); }

bool fill_random(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

int length_of(std::size_t n) { return static_cast<int>(n); }

}  // namespace

KeyCache::KeyCache(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

namespace imp {

Result<Key, Error> key(KeyCache& cache) {
  // Held across lookup and store, so two first callers on this cache cannot each create a key and
  // overwrite the other's.
  std::lock_guard lock(cache.mutex_);
  if (cache.key_) return *cache.key_;
  auto found = cache.keychain_->lookup(kKeychainService, kKeychainAccount);
  if (!found) return Err(unavailable("keychain read: ", std::move(found.error())));
  // A new key is made only after a lookup that worked and found nothing. Creating one after a
  // failed lookup could replace the key existing data needs.
  if (*found) {
    auto& data = **found;
    const bool right_length = data.size() == Key{}.size();
    Key k{};
    if (right_length) std::copy(data.begin(), data.end(), k.begin());
    // The looked-up bytes are wiped on both paths, before the length error is returned.
    OPENSSL_cleanse(data.data(), data.size());
    if (!right_length) return Err(Error::of(Outcome::InvalidData, "keychain key has the wrong length"));
    cache.key_ = k;
    return k;
  }
  Key k{};
  if (!fill_random(k)) return Err(other("random"));
  // Stored before it is cached or returned, so nothing is sealed under a key that was never saved.
  // After a failure the next call starts again.
  auto stored = cache.keychain_->store(kKeychainService, kKeychainAccount, k);
  if (!stored) return Err(unavailable("keychain write: ", std::move(stored.error())));
  cache.key_ = k;
  return k;
}

Result<Bytes, Error> unprotect(KeyCache& cache, std::span<const std::uint8_t> bytes) {
  // Bytes without the magic are returned as a copy, without touching the keychain.
  if (!is_sealed(bytes)) return Bytes(bytes.begin(), bytes.end());
  auto k = key(cache);
  if (!k) return Err(std::move(k.error()));
  return open(*k, bytes);
}

}  // namespace imp

bool is_sealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

Result<Bytes, Error> seal(const Key& key, std::span<const std::uint8_t> plaintext) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return Err(other("seal key"));
  }
  Bytes out(kHeaderBytes + plaintext.size() + kTagBytes);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  const std::span<std::uint8_t> nonce(out.data() + kMagic.size(), kNonceBytes);
  // Each call needs a fresh nonce, since repeating one under the same key breaks this cipher's
  // protection. It goes straight into the output, where open finds it.
  if (!fill_random(nonce)) return Err(other("random"));
  std::uint8_t* body = out.data() + kHeaderBytes;
  int written = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &written, plaintext.data(), length_of(plaintext.size())) == 1;
  }
  int last = 0;
  // The tag exists only after the final step. The ciphertext is as long as the plaintext, so the
  // tag goes right behind it; empty input gives just header and tag.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + written, &last) == 1 &&
       static_cast<std::size_t>(written + last) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, length_of(kTagBytes),
                           body + plaintext.size()) == 1;
  if (!ok) return Err(other("seal"));
  return out;
}

Result<Bytes, Error> open(const Key& key, std::span<const std::uint8_t> sealed) {
  // Checked first so that the subtraction below cannot wrap. An input of exactly header plus tag
  // is a sealed empty value.
  if (sealed.size() < kHeaderBytes + kTagBytes || !is_sealed(sealed)) return Err(damaged());
  const std::size_t body_bytes = sealed.size() - kHeaderBytes - kTagBytes;
  const std::uint8_t* nonce = sealed.data() + kMagic.size();
  const std::uint8_t* body = sealed.data() + kHeaderBytes;
  // The tag is only read, but OpenSSL's control call takes a mutable pointer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(body + body_bytes, kTagBytes, tag.begin());

  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1) {
    return Err(other("seal key"));
  }
  Bytes plain(body_bytes);
  int written = 0;
  bool ok = true;
  if (body_bytes > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &written, body, length_of(body_bytes)) == 1;
  }
  int last = 0;
  // The expected tag has to be set before the final step, which compares it. Until that passes the
  // output is unverified, so on failure it is wiped and not returned.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, length_of(kTagBytes), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err(damaged());
  }
  return plain;
}

Status<Error> write_sealed(KeyCache& keys, const std::filesystem::path& path,
                           std::span<const std::uint8_t> plaintext) {
  auto k = imp::key(keys);
  if (!k) return Err(std::move(k.error()));
  auto sealed = seal(*k, plaintext);
  if (!sealed) return Err(std::move(sealed.error()));
  // Reached only with a complete sealed value, so a key or sealing error leaves the file
  // untouched.
  return state_file::write_atomic(path, *sealed, state_file::Access::Private);
}

}  // namespace quillmere::secret
