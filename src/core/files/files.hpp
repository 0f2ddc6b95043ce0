#pragma once
// Names and folders as phones reach them: which names and relative paths a phone may send, how a
// phone's name is matched against a folder's entries (NFC on both sides, case-sensitive), how
// names read from the disk are sent back, partial-file names and resume keys, file times and
// write failures; and which folders may be offered for browsing (the roots the user added and
// the gate that the platform puts in front of every root but the receive folder).
//
// Everything here only reads the disk. Names that are not valid UTF-8 never leave this module as
// wire text: `wire_name` refuses them and the directory walks hand them over as raw bytes only.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proto/message_files.hpp"
#include "base/result.hpp"

namespace quillmere::files {

using message::FileErrorReason;

inline constexpr std::string_view kPartSuffix = ".quillmere-part";
inline constexpr std::size_t kMaxNameBytes = 200;       // of a name a file is created under
inline constexpr std::size_t kMaxPathBytes = 512;       // of a relative folder path
inline constexpr std::size_t kMaxPathParts = 32;
inline constexpr std::size_t kMinResumeKeyChars = 16;
inline constexpr std::size_t kMaxResumeKeyChars = 64;

// Owns a file descriptor; closes it when it leaves scope. Empty (get() < 0) when an open failed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Kind { File, Dir, Link, Other };

// What a listing or a download needs of an entry, read without following a symbolic link.
struct Meta {
  Kind kind = Kind::Other;
  std::uint64_t size = 0;      // bytes
  std::uint64_t modified = 0;  // milliseconds since the Unix epoch, 0 when unknown
  dev_t device = 0;
  ino_t inode = 0;
};
Meta meta_of(const struct stat& st);

// The modification time in whole milliseconds since the epoch; 0 before the epoch.
std::uint64_t millis(const struct stat& st);

// An entry of a folder: its name as stored on disk (any bytes) and its metadata.
struct Entry {
  std::string name;
  Meta meta;
};

// A name under which a file is to be created: the name in NFC, or BadName.
Result<std::string, FileErrorReason> check_name(std::string_view name);
// Whether the name's stem is a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
bool reserved(std::string_view name);
// A relative folder path: its parts in order (none for the empty path), unnormalized, or BadName.
Result<std::vector<std::string>, FileErrorReason> check_path(std::string_view path);
// Whether one part of a browse path or a download name is acceptable.
bool plain_part(std::string_view part);

// Whether the text can name an entry of a folder: not empty, no "/" and no NUL (which the
// system calls would take as the end of the name).
bool names_one_entry(const std::string& name);
// Opens a folder for listing, following a link only in the last component of `folder`.
Fd open_dir(const std::filesystem::path& folder);
// Opens the folder `name` of the folder `dir` for listing; a symbolic link is not followed.
// The *_at functions refuse a name that is not names_one_entry.
Fd open_dir_at(int dir, const std::string& name);
// The entry's metadata, read without following a symbolic link; none when it cannot be read.
std::optional<Meta> stat_at(int dir, const std::string& name);
// Calls `visit` with each entry's name in the order the folder gives them ("." and ".." left
// out) until it returns false. False when the folder cannot be read at all.
bool walk(int dir, const std::function<bool(const std::string& name)>& visit);

// The entry of the folder whose NFC name equals the NFC form of `name` (byte for byte): its
// on-disk name and metadata; none when there is no such readable entry. Entries whose names are
// not valid UTF-8 are skipped.
std::optional<Entry> exact_entry(int dir, std::string_view name);
std::optional<Entry> exact_entry(const std::filesystem::path& dir, std::string_view name);

// The NFC form of an on-disk name (the given text itself when it is NFC already); none when it
// is not valid UTF-8, so it can never reach a message.
std::optional<std::string> wire_name(std::string name);
// Whether the text is a resume key (16 to 64 ASCII letters, digits, '-' or '_').
bool resume_key(std::string_view key);
// The resume key in a keyed partial-file name (".name.KEY.quillmere-part"), if any.
std::optional<std::string_view> part_key(std::string_view name);
// Whether a name ends with ".lnk" in any ASCII letter case (a desktop shortcut).
bool shortcut(std::string_view name);
// DiskFull for "no space left" and "quota exceeded", Io for every other failure.
FileErrorReason write_error(const std::error_code& failure);

// Full Unicode lower-casing, the same in every locale (final sigma by its context); bytes that
// are not UTF-8 become U+FFFD first.
std::string lower_case(std::string_view text);

// A browse root: (key, folder). The phone names a root by its key.
using Root = std::pair<std::string, std::filesystem::path>;

// The text every containment and duplicate test of folders compares: invalid bytes as U+FFFD,
// "\" as "/", fully lower-cased, trailing "/" removed (the key of "/" is "/").
std::string path_key(const std::filesystem::path& path);
// Whether `path` is `folder` or lies inside it, compared by path keys.
bool under(const std::filesystem::path& path, const std::filesystem::path& folder);

// Held in shared ownership, usable from any thread.
class BrowseGate {
 public:
  virtual ~BrowseGate() = default;
  // Whether the platform lets this program read the folder. Cannot fail.
  virtual bool allows(const std::filesystem::path& folder) = 0;
};

// One root per folder the user added, in order. The key is "folder:" and the folder's last
// name (the folder text itself, less trailing separators, when it has none: "/", "a/.."); a key
// equal, ignoring case, to an earlier one of the list gets " (2)", " (3)"... until it is not.
std::vector<Root> custom_roots(const std::vector<std::string>& folders);

// The roots whose folder the gate allows, in order.
std::vector<Root> offered_roots(std::vector<Root> roots, BrowseGate& gate);

inline constexpr std::size_t kMaxBrowseFolders = 20;

// Vets a folder the user picked to add to the browse folders: the text to store, or the
// message to show. The `system` folders are refused with all they hold (whether or not the
// folder exists), the disk root only as itself.
Result<std::string, std::string> check_new_browse_folder(
    const std::filesystem::path& folder, const std::vector<std::string>& current,
    const std::vector<std::filesystem::path>& system,
    const std::optional<std::filesystem::path>& disk_root);

}  // namespace quillmere::files
