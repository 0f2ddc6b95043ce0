#pragma once
// Sealed files: ChaCha20-Poly1305 under one 32-byte file key per user account, kept in the
// user's keychain. A sealed file is "QMK1", a 12-byte random nonce, the ciphertext and the
// 16-byte tag; a file without the magic is read as plain bytes.
//
// Sealed state files are written and read through here.

#include <array>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_file.hpp"
#include "platform/keychain.hpp"
#include "base/result.hpp"

namespace quillmere::secret {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kMagic = "QMK1";
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The keychain item that holds the file key.
inline constexpr std::string_view kKeychainService = "Quillmere PC";
inline constexpr std::string_view kKeychainAccount = "rlhzlclc-lnmw-oig";

using Error = state_file::Error;

// The file key, fetched from the keychain (or made there) once and then kept for the life of
// the object; one per process. Its mutex is held across the keychain calls, so concurrent
// first callers wait and only one item is ever made. Lock order: after the Store's mutex.
class KeyCache;

namespace imp {
// The file key: cached, else the keychain item's 32 bytes, else (no item) 32 new random bytes
// stored as the item. Failures are not cached.
Result<Key, Error> key(KeyCache& cache);
// The plaintext of sealed bytes (fetching the key), or plain bytes unchanged.
Result<Bytes, Error> unprotect(KeyCache& cache, std::span<const std::uint8_t> bytes);
}  // namespace imp

class KeyCache {
 public:
  explicit KeyCache(std::shared_ptr<keychain::Keychain> keychain);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

 private:
  friend Result<Key, Error> imp::key(KeyCache& cache);
  std::shared_ptr<keychain::Keychain> keychain_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

// True when the bytes begin with the sealed-file magic.
bool is_sealed(std::span<const std::uint8_t> bytes);

// Magic, fresh nonce, ciphertext and tag (plaintext length + 32 bytes).
Result<Bytes, Error> seal(const Key& key, std::span<const std::uint8_t> plaintext);
// The plaintext, or Damaged when the bytes are short, lack the magic or fail the tag.
Result<Bytes, Error> open(const Key& key, std::span<const std::uint8_t> sealed);

// Seals the plaintext under the file key and writes it atomically, private to the user.
Status<Error> write_sealed(KeyCache& keys, const std::filesystem::path& path,
                           std::span<const std::uint8_t> plaintext);

}  // namespace quillmere::secret
