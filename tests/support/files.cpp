/*
 * Stream and digest helpers that work in binary and in memory, so the bytes compared in a test are
 * exactly those in the file.
 */
#include "support/files.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "proto/pairing.hpp"

namespace quillmere::test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // The span borrows the text's memory, so the text must outlive it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_b64(std::string_view bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  // The digest is 32 bytes whatever the input's length, which makes 43 base64url characters.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return pairing::b64(digest);
}

}  // namespace quillmere::test
