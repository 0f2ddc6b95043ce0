#pragma once
// The folders a connected phone may browse: the receive folder and the offered roots, each named
// by its key, and the blocked folders (the settings folder) that no path may enter. A root's own
// folder may be a symbolic link; below it no link is followed, and each folder is entered
// through the descriptor of the one above, so a folder swapped for a link after it was checked
// leads nowhere. Also the default roots of this desktop (its XDG user folders), the receive
// folder, the system's own folders, and the gate that remembers which folders the platform let
// this program read.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/files.hpp"
#include "core/files/get_file.hpp"
#include "core/files/listing.hpp"
#include "base/result.hpp"

namespace quillmere::browse {

using files::FileErrorReason;
using files::Root;

inline constexpr std::string_view kReceiveKey = "quillmere";

// "Quillmere" in the download folder that the XDG user-dirs text `user_dirs` names (as roots_in
// takes it), else in `home`/Downloads.
std::filesystem::path receive_folder_in(const std::filesystem::path& home, std::string_view user_dirs);
// receive_folder_in of `home` with $XDG_CONFIG_HOME/user-dirs.dirs (default `home`/.config).
std::filesystem::path receive_folder(const std::filesystem::path& home);

// The six default roots under `home`, keys in their fixed order (desktop, documents, downloads,
// pictures, videos, music), folders as the XDG user-dirs file `user_dirs` (its text) names them,
// else the usual English names. A folder set to the home itself (the way to turn one off) gives
// no root. Whether the folders exist is not tested.
std::vector<Root> roots_in(const std::filesystem::path& home, std::string_view user_dirs);
// roots_in of `home` with $XDG_CONFIG_HOME/user-dirs.dirs (default `home`/.config).
std::vector<Root> default_roots(const std::filesystem::path& home);

// This system's own folders (programs, libraries, settings, devices, state): a browse folder the
// user adds may be none of them and lie in none.
const std::vector<std::filesystem::path>& system_folders();

// The folders of the list that can be opened for listing, in order.
std::vector<std::filesystem::path> readable(const std::vector<std::filesystem::path>& folders);

// The gate of this desktop: the folders a readability probe found readable.
class FolderGate : public files::BrowseGate {
 public:
  void mark(const std::filesystem::path& folder, bool readable);
  bool allows(const std::filesystem::path& folder) override;

 private:
  std::mutex lock_;
  std::set<std::filesystem::path> readable_;
};

class Browse {
 public:
  // `roots`: the receive folder under kReceiveKey first, then the offered roots.
  Browse(std::vector<Root> roots, std::vector<std::filesystem::path> blocked);

  // The folder a root key and a relative path name (the empty path: the root itself); none when
  // the root's folder does not exist and the path is empty.
  Result<std::optional<std::filesystem::path>, FileErrorReason> resolve_dir(
      std::string_view key, std::string_view path) const;
  // The folder an upload goes to: none for the receive folder itself.
  Result<std::optional<std::filesystem::path>, FileErrorReason> put_dir(
      std::string_view key, std::string_view path) const;
  // The keys the phone is told about: roots whose folder exists and is not blocked (the receive
  // folder need not exist yet).
  std::vector<std::string> ids() const;
  // Folders and files of a folder, sorted and cut to one reply.
  Result<listing::Listing, FileErrorReason> list(std::string_view key, std::string_view path) const;
  // Opens a file of a folder for download.
  Result<get_file::GetFile, FileErrorReason> open_get(std::string_view key, std::string_view path,
                                                      std::string_view name) const;

  // Whether the path is, or lies in, a blocked folder: compared as written and with every link
  // resolved, so a linked root cannot reach the settings folder.
  bool blocked(const std::filesystem::path& path) const;

 private:
  struct Reached {
    std::filesystem::path folder;
    files::Fd fd;
  };
  Result<std::optional<Reached>, FileErrorReason> reach(std::string_view key,
                                                        std::string_view path) const;

  std::vector<Root> roots_;
  std::vector<std::filesystem::path> blocked_;
};

}  // namespace quillmere::browse
