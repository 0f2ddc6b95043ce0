/*
 * Answers what a phone asks for by root key and relative path: listings, upload folders and files
 * to open. resolve_dir, put_dir, list and open_get rely on reach, which walks down from the root
 * one descriptor at a time and gives the folder's path and, when it could be opened, its
 * descriptor. Guard compares paths with the blocked folders along the way, and a blocked folder in
 * the walk is reported as NotFound. The free functions work out the default roots and the receive
 * folder from the XDG user-dirs text, and FolderGate keeps probe findings under a lock.
 */
#include "core/files/browse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quillmere::browse {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserDirsFile = "user-dirs.dirs";
constexpr std::string_view kHomeVariable = "$HOME";

struct DefaultRoot {
  std::string_view key;
  std::string_view variable;  // in the user-dirs file
  std::string_view folder;    // under the home when the file does not name one
};
// The download folder also holds the receive folder.
constexpr DefaultRoot kDownloads{"downloads", "XDG_DOWNLOAD_DIR", "Downloads"};
constexpr std::array<DefaultRoot, 6> kDefaultRoots{{
    {"desktop", "XDG_DESKTOP_DIR", "Desktop"},
    {"documents", "XDG_DOCUMENTS_DIR", "Documents"},
    kDownloads,
    {"pictures", "XDG_PICTURES_DIR", "Pictures"},
    {"videos", "XDG_VIDEOS_DIR", "Videos"},
    {"music", "XDG_MUSIC_DIR", "Music"},
}};
constexpr std::string_view kReceiveFolderName = "Quillmere";

// The value of `variable` in the user-dirs text: "$HOME/..." or an absolute path, in double
// quotes with backslash escapes. None when it is not set in either form.
std::optional<fs::path> user_dir(std::string_view text, std::string_view variable,
                                 const fs::path& home) {
  // A later valid line replaces an earlier one; a malformed line is skipped and leaves the earlier
  // value standing.
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, variable.size(), variable) != 0) continue;
    std::string_view rest = std::string_view(line).substr(start + variable.size());
    // The equals sign and quote must follow at once, so a longer name that merely begins with
    // `variable` does not match.
    if (!rest.starts_with("=\"")) continue;
    rest.remove_prefix(2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A backslash takes the next character literally, so an escaped quote does not end the
      // value.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(rest[i]);
      }
    }
    if (!closed) continue;
    if (value.starts_with(kHomeVariable)) {
      const std::string_view tail = std::string_view(value).substr(kHomeVariable.size());
      // The variable name must end here: "$HOMES/x" does not lie under the home.
      if (!tail.empty() && tail.front() != '/') continue;
      // relative_path drops the leading slash, because joining an absolute path would replace the
      // home. With the home /home/u, "$HOME/dl" gives /home/u/dl.
      found = home / fs::path(std::string(tail)).relative_path();
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

// The path the kernel holds for an open descriptor. It names the folder that was really opened,
// whatever the path used to open it leads to by now; empty when the link cannot be read.
fs::path proc_path(int fd) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return {};
  return target;
}

// weakly_canonical accepts a path whose last parts do not exist, so a folder not made yet still
// resolves. A failure gives the empty path, which Guard takes as unknown.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  if (error) return {};
  return out;
}

// Inode numbers are unique only within one device, so both must match.
bool same_entry(int fd, const files::Meta& meta) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == meta.device && st.st_ino == meta.inode;
}

bool hidden_or_partial(const std::string& name) {
  return name.starts_with('.') || name.ends_with(files::kPartSuffix);
}

// The blocked folders as written and with their links resolved, taken once per request.
class Guard {
 public:
  // Keeps a reference to `blocked`, which must outlive the guard. resolved_ is filled in the same
  // order, so an index means the same folder in both lists.
  explicit Guard(const std::vector<fs::path>& blocked) : blocked_(blocked) {
    for (const fs::path& folder : blocked) resolved_.push_back(canonical_or_empty(folder));
  }
  // `path` as written and `real`, the same with its links resolved (empty when unknown).
  bool covers(const fs::path& path, const fs::path& real) const {
    for (std::size_t i = 0; i < blocked_.size(); ++i) {
      if (files::under(path, blocked_[i])) return true;
      if (!real.empty() && !resolved_[i].empty() && files::under(real, resolved_[i])) return true;
    }
    return false;
  }
  bool covers(const fs::path& path) const { return covers(path, canonical_or_empty(path)); }

 private:
  const std::vector<fs::path>& blocked_;
  std::vector<fs::path> resolved_;
};

// The folder the user-dirs text names for `root`, else its usual name under the home; none
// when the text turns it off by setting it to the home itself.
std::optional<fs::path> user_folder(const fs::path& home, std::string_view user_dirs, const DefaultRoot& root) {
  fs::path folder = user_dir(user_dirs, root.variable, home).value_or(home / root.folder);
  // A value of "$HOME" leaves user_dir as the home with a trailing slash, which lexically_normal
  // keeps, so both spellings of the home are compared.
  if (folder.lexically_normal() == home.lexically_normal() ||
      folder.lexically_normal() == (home / "").lexically_normal()) {
    return std::nullopt;
  }
  return folder;
}

// The text of $XDG_CONFIG_HOME/user-dirs.dirs (default `home`/.config); empty when unreadable.
std::string user_dirs_text(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A value that is not an absolute path is ignored, just like an unset one.
  const fs::path config_dir = (config != nullptr && *config == '/') ? fs::path(config) : home / ".config";
  // When the file cannot be opened the text is empty, and each root then gets its usual name under
  // the home.
  std::ifstream in(config_dir / kUserDirsFile);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path receive_folder_in(const fs::path& home, std::string_view user_dirs) {
  // Turning the download folder off removes it as a root but not the receive folder, which is then
  // Downloads/Quillmere under the home.
  return user_folder(home, user_dirs, kDownloads).value_or(home / kDownloads.folder) / kReceiveFolderName;
}

fs::path receive_folder(const fs::path& home) { return receive_folder_in(home, user_dirs_text(home)); }

std::vector<Root> roots_in(const fs::path& home, std::string_view user_dirs) {
  std::vector<Root> roots;
  for (const DefaultRoot& root : kDefaultRoots) {
    if (auto folder = user_folder(home, user_dirs, root)) roots.emplace_back(std::string(root.key), std::move(*folder));
  }
  return roots;
}

std::vector<Root> default_roots(const fs::path& home) { return roots_in(home, user_dirs_text(home)); }

const std::vector<fs::path>& system_folders() {
  // Built once, on first use, so the returned reference stays valid for later callers.
  static const std::vector<fs::path> folders{
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/lost+found",
      "/opt", "/proc", "/run", "/sbin", "/snap", "/srv", "/sys", "/usr", "/var",
  };
  return folders;
}

std::vector<fs::path> readable(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const fs::path& folder : folders) {
    // The open is itself the test, so a missing folder and one that refuses access drop out alike.
    if (files::open_dir(folder)) out.push_back(folder);
  }
  return out;
}

void FolderGate::mark(const fs::path& folder, bool is_readable) {
  const std::lock_guard hold(lock_);
  if (is_readable) {
    readable_.insert(folder);
  } else {
    readable_.erase(folder);
  }
}

bool FolderGate::allows(const fs::path& folder) {
  const std::lock_guard hold(lock_);
  // A folder never marked is refused. The lookup compares the paths as written, so callers must
  // ask with the same spelling that was marked.
  return readable_.contains(folder);
}

Browse::Browse(std::vector<Root> roots, std::vector<fs::path> blocked)
    : roots_(std::move(roots)), blocked_(std::move(blocked)) {}

// A new Guard for each call, so the links are resolved as they stand now.
bool Browse::blocked(const fs::path& path) const { return Guard(blocked_).covers(path); }

// Gives an error, or none when the root's folder does not exist and the path is empty, or the
// folder reached. The last may come with an empty fd, when the folder is there but could not be
// opened, so callers must test fd before using it.
Result<std::optional<Browse::Reached>, FileErrorReason> Browse::reach(std::string_view key,
                                                                      std::string_view path) const {
  const auto root = std::find_if(roots_.begin(), roots_.end(),
                                 [key](const Root& r) { return r.first == key; });
  if (root == roots_.end()) return Err(FileErrorReason::NotAllowed);
  auto parts = files::check_path(path);
  if (!parts) return Err(parts.error());
  const Err not_found(FileErrorReason::NotFound);
  const Guard guard(blocked_);
  fs::path folder = root->second;
  if (guard.covers(folder)) return not_found;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (parts->empty()) return std::optional<Reached>();
    return not_found;
  }
  files::Fd fd = files::open_dir(folder);
  if (!fd) {
    if (parts->empty()) return std::optional<Reached>(Reached{folder, {}});
    return not_found;
  }
  // Checked again on what was really opened, since the root may have come to lead elsewhere after
  // the check by path.
  if (guard.covers(folder, proc_path(fd.get()))) return not_found;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto entry = files::exact_entry(fd.get(), (*parts)[i]);
    // A hidden or partial name stops the walk as a missing one does, so nothing below such a
    // folder can be reached by naming it.
    if (!entry || entry->meta.kind != files::Kind::Dir || hidden_or_partial(entry->name)) {
      return not_found;
    }
    folder /= entry->name;
    files::Fd next = files::open_dir_at(fd.get(), entry->name);
    if (!next) {
      // The folder reached may refuse its listing (which is a listing's own failure); a folder
      // on the way, or one swapped for a link, leads nowhere.
      if (errno == EACCES && i + 1 == parts->size() && !guard.covers(folder)) {
        return std::optional<Reached>(Reached{folder, {}});
      }
      return not_found;
    }
    // The folder opened must be the one just examined; if another took its name between the two
    // steps, the walk ends here.
    if (!same_entry(next.get(), entry->meta)) return not_found;
    fd = std::move(next);
    if (guard.covers(folder, proc_path(fd.get()))) return not_found;
  }
  return std::optional<Reached>(Reached{folder, std::move(fd)});
}

Result<std::optional<fs::path>, FileErrorReason> Browse::resolve_dir(std::string_view key,
                                                                     std::string_view path) const {
  auto reached = reach(key, path);
  if (!reached) return Err(reached.error());
  // None is passed on as a success, so callers can tell a root that does not exist yet from a path
  // that leads nowhere.
  if (!*reached) return std::optional<fs::path>();
  return std::optional<fs::path>((*reached)->folder);
}

Result<std::optional<fs::path>, FileErrorReason> Browse::put_dir(std::string_view key,
                                                                 std::string_view path) const {
  // Answered without reach, so the receive folder need not exist before an upload.
  if (key == kReceiveKey && path.empty()) return std::optional<fs::path>();
  auto folder = resolve_dir(key, path);
  if (!folder) return folder;
  if (!*folder) return Err(FileErrorReason::NotFound);
  const auto receive = std::find_if(roots_.begin(), roots_.end(),
                                    [](const Root& r) { return r.first == kReceiveKey; });
  if (receive != roots_.end()) {
    std::error_code error;
    // Another root can lead to the receive folder too: with the default folders, "downloads" and
    // the path "Quillmere" name it. equivalent also recognises it through links; when it fails it
    // gives false, and the folder is treated as an ordinary one.
    if (**folder == receive->second || fs::equivalent(**folder, receive->second, error)) {
      return std::optional<fs::path>();
    }
  }
  return folder;
}

std::vector<std::string> Browse::ids() const {
  const Guard guard(blocked_);
  std::vector<std::string> out;
  for (const auto& [key, folder] : roots_) {
    if (guard.covers(folder)) continue;
    // The error code keeps is_directory from throwing; a folder that cannot be examined is left
    // out.
    std::error_code error;
    if (key == kReceiveKey || fs::is_directory(folder, error)) out.push_back(key);
  }
  return out;
}

Result<listing::Listing, FileErrorReason> Browse::list(std::string_view key,
                                                       std::string_view path) const {
  auto reached = reach(key, path);
  if (!reached) return Err(reached.error());
  listing::Listing rows;
  // A root whose folder does not exist lists as empty, while a folder that is there but could not
  // be opened is an Io error.
  if (!*reached) return rows;
  const Reached& at = **reached;
  if (!at.fd) return Err(FileErrorReason::Io);
  const Guard guard(blocked_);
  const fs::path real = proc_path(at.fd.get());
  const bool read = files::walk(at.fd.get(), [&](const std::string& name) {
    const auto meta = files::stat_at(at.fd.get(), name);
    if (!meta || hidden_or_partial(name)) return true;
    // An empty `real` is passed on as it is: joined with the name it would become a relative path
    // that is not the entry's real place.
    if (guard.covers(at.folder / name, real.empty() ? real : real / name)) return true;
    if (meta->kind == files::Kind::Dir) {
      if (auto row = listing::dir_row(name, *meta)) rows.dirs.push_back(std::move(*row));
    } else if (meta->kind == files::Kind::File && !files::shortcut(name)) {
      if (auto row = listing::file_row(name, *meta)) rows.files.push_back(std::move(*row));
    }
    return true;
  });
  if (!read) return Err(FileErrorReason::Io);
  // Sorted before fit, so the cut is made on rows already in their final order.
  listing::sort_dirs(rows.dirs);
  listing::sort_files(rows.files);
  listing::fit(rows.dirs, rows.files);
  return rows;
}

Result<get_file::GetFile, FileErrorReason> Browse::open_get(std::string_view key,
                                                            std::string_view path,
                                                            std::string_view name) const {
  // The name is checked before the key and the path, so a bad name gives BadName even under an
  // unknown key.
  if (!files::plain_part(name)) return Err(FileErrorReason::BadName);
  auto reached = reach(key, path);
  if (!reached) return Err(reached.error());
  const Err not_found(FileErrorReason::NotFound);
  if (!*reached || !(*reached)->fd) return not_found;
  const Reached& at = **reached;
  const auto entry = files::exact_entry(at.fd.get(), name);
  if (!entry) return not_found;
  const fs::path real = proc_path(at.fd.get());
  // A blocked, hidden or partial file, a shortcut and an entry that is not a file all get the same
  // NotFound as a missing name.
  if (Guard(blocked_).covers(at.folder / entry->name, real.empty() ? real : real / entry->name)) {
    return not_found;
  }
  if (entry->meta.kind != files::Kind::File || hidden_or_partial(entry->name) ||
      files::shortcut(entry->name)) {
    return not_found;
  }
  auto file = get_file::GetFile::open(at.fd.get(), *entry);
  if (!file) return not_found;
  return std::move(*file);
}

}  // namespace quillmere::browse
