#pragma once
// The single-instance lock: an exclusive advisory lock on a per-user file, held by the open
// descriptor for the life of the process.

#include <filesystem>
#include <string_view>

namespace quillmere::single_instance {

inline constexpr std::string_view kName = "Local\\QuillmerePC";

// "NAME.lock" in $XDG_RUNTIME_DIR (private to the user) when it is set and not empty, otherwise
// "NAME-UID.lock" in the temporary folder, so that users of one machine never share a lock.
std::filesystem::path lock_file(std::string_view name);

// The open, locked descriptor; -1 when the file cannot be opened (mode 0600, never through a
// link) or another process holds the lock.
int acquire(std::string_view name);

}  // namespace quillmere::single_instance
