#pragma once
// The receive folder as a phone reads it without naming a root: its files (never folders or
// links, never partial files or shortcuts), and opening one of them for download.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files/files.hpp"
#include "core/files/get_file.hpp"
#include "proto/message_files.hpp"
#include "base/result.hpp"

namespace quillmere::shared_folder {

using files::FileErrorReason;

class SharedFolder {
 public:
  explicit SharedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Its files in file order, cut to one reply; none when the folder does not exist. Fails only
  // when the folder exists but cannot be opened.
  Result<std::vector<message::FileEntry>, std::error_code> list() const;
  // Opens one of its files for download. Names beginning with "." and shortcuts are served;
  // partial files and names holding ":" are not.
  Result<get_file::GetFile, FileErrorReason> open_get(std::string_view name) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace quillmere::shared_folder
