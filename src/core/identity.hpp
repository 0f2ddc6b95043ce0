#pragma once
// The computer's lasting state in its settings folder, and the file operations every state
// file goes through: whole-file reads, atomic replacement through a temporary sibling
// ("settings.json" through "settings.tmp"), and sealed writes of secret files.

#include <filesystem>
#include <span>
#include <string_view>

#include "core/secret.hpp"
#include "proto/result.hpp"

namespace quillmere::identity {

using secret::Bytes;
using secret::IoError;

// Who may read a written file: the platform default, or only this user (mode 0600).
enum class Access : std::uint8_t { Default, Private };

// The sibling a file is written through: its name with the extension replaced by "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// The whole file; kind NotFound when it does not exist.
Result<Bytes, IoError> read_file(const std::filesystem::path& path);

// Writes the bytes to the temporary sibling (created or truncated), flushes it to disk, and
// renames it over the path.
Status<IoError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             Access access = Access::Default);
Status<IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                             Access access = Access::Default);

// Seals the plaintext under the file key and writes it atomically, private to the user.
Status<IoError> write_secret(secret::KeyCache& keys, const std::filesystem::path& path,
                             std::span<const std::uint8_t> plaintext);

}  // namespace quillmere::identity
