#pragma once
// The rows of a folder listing as a phone receives them: the two fixed orders (folders by their
// lower-case names, files newest first) and the cut that keeps one reply within its limits,
// measured with the encoder that writes the reply.

#include <cstddef>
#include <string>
#include <vector>

#include "core/files/files.hpp"
#include "proto/message_files.hpp"

namespace quillmere::listing {

inline constexpr std::size_t kMaxRows = 500;              // folders and files together
inline constexpr std::size_t kMaxReplyBytes = 49'152;     // the running total's ceiling
inline constexpr std::size_t kReplyStartBytes = 4;        // where the running total starts

struct Listing {
  std::vector<message::DirEntry> dirs;
  std::vector<message::FileEntry> files;
};

// The rows of an entry whose on-disk name is `name`; none when the name is not valid UTF-8.
std::optional<message::DirEntry> dir_row(const std::string& name, const files::Meta& meta);
std::optional<message::FileEntry> file_row(const std::string& name, const files::Meta& meta);

// Folder order: by full lower-case names (locale-independent) as UTF-8 bytes, then by the names
// themselves. File order: the newest first, then by name as UTF-8 bytes. Both stable.
void sort_dirs(std::vector<message::DirEntry>& dirs);
void sort_files(std::vector<message::FileEntry>& files);

// Cuts both lists so that at most kMaxRows rows remain and the total, starting at
// kReplyStartBytes, of each kept row's encoded length plus one stays within kMaxReplyBytes. Each
// list ends at its first row that does not fit; the file rows continue the folders' total.
void fit(std::vector<message::DirEntry>& dirs, std::vector<message::FileEntry>& files);

}  // namespace quillmere::listing
