#pragma once
// The file operations every state file of the settings folder goes through: whole-file reads,
// atomic replacement through a temporary sibling ("settings.json" through "settings.tmp") made
// durable with fsync, setting a file aside under a free ".broken" name (never replacing an older
// copy), removing temporary siblings a crash left behind; and the one error value of the
// persistent-state modules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/keychain.hpp"

namespace quillmere::state_file {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kReadChunkBytes = 16'384;
inline constexpr std::string_view kTempExtension = ".tmp";
inline constexpr std::string_view kAsideSuffix = ".broken";

enum class Outcome : std::uint8_t {
  NotFound,             // the file does not exist
  Damaged,              // sealed bytes failed their check (damaged, or sealed under another key)
  InvalidData,          // bytes or values the state cannot hold
  KeychainUnavailable,  // the keychain could not be used (locked, refused, no service)
  Other,
};

struct Error {
  Outcome outcome = Outcome::Other;
  std::string text;
  // With KeychainUnavailable: why the keychain could not be used.
  std::optional<keychain::Failure> keychain;

  // From an errno value: NotFound for a missing file, Other for everything else.
  static Error from_errno(int error, std::string_view what);
  static Error of(Outcome outcome, std::string text) { return {outcome, std::move(text), std::nullopt}; }
};

// Who may read a written file: the platform default, or only this user (mode 0600).
enum class Access : std::uint8_t { Default, Private };

// The sibling a file is written through: its name with the extension replaced by "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// The whole file; NotFound when it does not exist.
Result<Bytes, Error> read(const std::filesystem::path& path);

// Writes the bytes to the temporary sibling (created or truncated), flushes it to disk, renames
// it over the path and flushes the folder.
Status<Error> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                           Access access = Access::Default);
Status<Error> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                           Access access = Access::Default);

// A free name to set a file aside under: "<name>.broken", else "<name>.broken.2", ".3"... An
// earlier copy is never replaced, so a recovery that fails halfway and runs again cannot push
// out the original files.
std::filesystem::path aside_name(const std::filesystem::path& path);

// Renames the file to its free aside name, private to the user; none when there is no file.
Result<std::optional<std::filesystem::path>, Error> set_aside(const std::filesystem::path& path);

// Removes the temporary siblings of these files, left by a write that a crash cut short.
void remove_stale_temps(std::span<const std::filesystem::path> files);

// Removes a file when it is there; failures are ignored.
void remove_ignoring_errors(const std::filesystem::path& path);

// Makes the folder (and its parents) when missing, private to the user.
Status<Error> create_private_folder(const std::filesystem::path& dir);

// The bytes as text and the text as bytes, without copying.
std::string_view text_of(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> bytes_of(std::string_view text);

}  // namespace quillmere::state_file
