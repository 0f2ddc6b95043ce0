#pragma once
// Small file helpers for tests that look at what code wrote: whole-file text, writing a file's
// text, its permission bits, and the digest a phone sends of a file's bytes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::test {

// The file's bytes as text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Creates or replaces the file with these bytes.
void write_text(const std::filesystem::path& path, std::string_view text);
// The permission bits (07777) of the file.
mode_t mode_of(const std::filesystem::path& path);

// The bytes of a text, as file transfers take them.
std::span<const std::uint8_t> bytes_of(std::string_view text);
// The SHA-256 of the bytes in base64url without padding, as a phone sends it with an upload.
std::string sha256_b64(std::string_view bytes);

}  // namespace quillmere::test
