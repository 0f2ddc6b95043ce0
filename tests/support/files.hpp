#pragma once
// Small file helpers for tests that look at what code wrote: whole-file text, writing a file's
// text, and its permission bits.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::test {

// The file's bytes as text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Creates or replaces the file with these bytes.
void write_text(const std::filesystem::path& path, std::string_view text);
// The permission bits (07777) of the file.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace quillmere::test
