/*
 * Lists the folder's files and opens single ones by name. Both calls open the folder afresh and
 * work through that descriptor, so nothing is cached between them. A listing drops names before it
 * pays for a stat, then sorts and trims; an open checks the name, looks up the entry and hands it
 * to GetFile.
 */
#include "core/files/shared_folder.hpp"

#include <cerrno>

#include "core/files/listing.hpp"

namespace quillmere::shared_folder {

Result<std::vector<message::FileEntry>, std::error_code> SharedFolder::list() const {
  std::vector<message::FileEntry> rows;
  const files::Fd fd = files::open_dir(folder_);
  if (!fd) {
    if (errno == ENOENT) return rows;
    return Err(std::error_code(errno, std::generic_category()));
  }
  const bool read = files::walk(fd.get(), [&](const std::string& name) {
    if (name.ends_with(files::kPartSuffix) || files::shortcut(name)) return true;
    const auto meta = files::stat_at(fd.get(), name);
    if (!meta || meta->kind != files::Kind::File) return true;
    if (auto row = listing::file_row(name, *meta)) rows.push_back(std::move(*row));
    return true;
  });
  if (!read) return Err(std::make_error_code(std::errc::io_error));
  // Sorting must come before the cut, so that fit drops the oldest files.
  listing::sort_files(rows);
  std::vector<message::DirEntry> no_dirs;
  listing::fit(no_dirs, rows);
  return rows;
}

Result<get_file::GetFile, FileErrorReason> SharedFolder::open_get(std::string_view name) const {
  // A NUL could name no file, and the system calls would cut the name there.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Err(FileErrorReason::BadName);
  }
  const Err not_found(FileErrorReason::NotFound);
  if (name.ends_with(files::kPartSuffix) || name.find(':') != std::string_view::npos) {
    return not_found;
  }
  const files::Fd fd = files::open_dir(folder_);
  if (!fd) return not_found;
  std::optional<files::Entry> entry;
  const std::string exact(name);
  // The spelling as given wins. Otherwise exact_entry searches, which lets a composed "Café.txt"
  // reach a file stored under the decomposed name.
  if (auto meta = files::stat_at(fd.get(), exact)) {
    entry = files::Entry{exact, *meta};
  } else {
    entry = files::exact_entry(fd.get(), name);
  }
  if (!entry || entry->meta.kind != files::Kind::File) return not_found;
  auto file = get_file::GetFile::open(fd.get(), *entry);
  if (!file) return not_found;
  return std::move(*file);
}

}  // namespace quillmere::shared_folder
