/*
 * Receives an upload into a hidden partial file and gives it its final name only once size and
 * digest agree. begin() checks the request, sweeps old partial files, then resumes a keyed one or
 * creates a new one; write() appends in order while hashing; finish() consumes the object and has
 * place() move the file. The partial file's name holds the final name and the resume key, and the
 * functions that resume, pick names or clean up rely on that layout alone. finished_ and
 * keep_part_ decide whether the destructor deletes the partial file.
 */
#include "core/files/put_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "proto/utf8.hpp"

namespace quillmere::put_file {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0666;  // reduced by the process's file-creation mask
// O_EXCL makes creation fail when the name exists, even as a link, so an existing file is never
// opened or truncated here.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

// `a.txt` with key `k` becomes `.a.txt.k` plus kPartSuffix, without a key `.a.txt` plus
// kPartSuffix. try_resume() takes this form apart again, so the two must change together.
std::string part_name(std::string_view final_name, const std::optional<std::string>& key) {
  std::string name = "." + std::string(final_name);
  if (key) name += "." + *key;
  name += files::kPartSuffix;
  return name;
}

// lstat does not follow links, so a dangling link counts as an entry. An lstat failure of any kind
// reads as absent; the exclusive create or rename later has the final word.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all the bytes, going on after short writes.
Status<std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Unit{};
}

// Reads exactly `length` bytes of `fd` into `hasher`, in blocks through one buffer.
bool rehash(int fd, std::uint64_t length, sha256::Sha256& hasher) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(length, kRehashBlockBytes)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size()));
    const ssize_t got = ::read(fd, block.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file is shorter than it said
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// The names of the folder's entries that `keep` accepts; none when it cannot be read.
template <class Keep>
std::vector<std::string> names_in(int dir, Keep keep) {
  // Names are collected first, so that callers delete entries only after the walk has ended.
  std::vector<std::string> names;
  files::walk(dir, [&](const std::string& name) {
    if (keep(name)) names.push_back(name);
    return true;
  });
  return names;
}

// Taken is kept apart from Failed because place() answers it with another name, while a failed
// rename leads to a copy.
enum class Move { Done, Taken, Failed };
struct Moved {
  Move kind = Move::Failed;
  std::error_code error;
};

// Renames without ever replacing an entry: an exclusive rename, or a hard link and an unlink
// where the file system has no exclusive rename.
Moved rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {Move::Done, {}};
  if (errno == EEXIST) return {Move::Taken, {}};
  // These three codes mean that the exclusive rename is not available here, so the link is tried.
  // Others, such as EXDEV for another volume, go back as Failed.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return {Move::Failed, last_error()};
  // link() fails with EEXIST when `to` exists, which keeps the promise not to replace anything.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {Move::Done, {}};
  }
  if (errno == EEXIST) return {Move::Taken, {}};
  return {Move::Failed, last_error()};
}

// Copies `from` into a new file `to` (another volume) and flushes it; a failed copy leaves no
// destination behind.
Moved copy_new(const fs::path& from, const fs::path& to) {
  const files::Fd out(::open(to.c_str(), kCreateFlags, kFileMode));
  if (!out) return {errno == EEXIST ? Move::Taken : Move::Failed, last_error()};
  // Defined only after this call has created `to`: on the earlier return the entry may belong to
  // someone else and must not be deleted.
  const auto fail = [&](std::error_code error) {
    ::unlink(to.c_str());
    return Moved{Move::Failed, error};
  };
  const files::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(last_error());
  std::vector<std::uint8_t> block(kRehashBlockBytes);
  for (;;) {
    const ssize_t got = ::read(in.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_error());
    if (got == 0) break;
    auto wrote = write_all(out.get(), std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
    if (!wrote) return fail(wrote.error());
  }
  // Flushed before Done is returned, because place() then deletes the partial file, the only other
  // copy.
  if (::fsync(out.get()) != 0) return fail(last_error());
  return {Move::Done, {}};
}

}  // namespace

PutFile::PutFile(fs::path receive, std::string final_name, fs::path part_path, std::optional<fs::path> target,
                 std::uint64_t total_size, files::Fd file, bool keep_part)
    : receive_dir_(std::move(receive)),
      final_name_(std::move(final_name)),
      part_path_(std::move(part_path)),
      target_dir_(std::move(target)),
      total_size_(total_size),
      part_file_(std::move(file)),
      keep_part_(keep_part) {}

// begin() and finish() pass the object by moving it. Unless the source is marked finished, its
// destructor would delete the partial file that the new object is still using.
PutFile::PutFile(PutFile&& other) noexcept
    : receive_dir_(std::move(other.receive_dir_)),
      final_name_(std::move(other.final_name_)),
      part_path_(std::move(other.part_path_)),
      target_dir_(std::move(other.target_dir_)),
      hasher_(std::move(other.hasher_)),
      total_size_(other.total_size_),
      written_(other.written_),
      part_file_(std::move(other.part_file_)),
      finished_(other.finished_),
      keep_part_(other.keep_part_) {
  other.finished_ = true;  // the moved-from object owns no partial file
}

// An upload dropped before its end loses its partial file, unless it has a key: then the file
// stays for try_resume(). The descriptor is closed first.
PutFile::~PutFile() {
  if (finished_) return;
  part_file_ = files::Fd();
  if (!keep_part_) ::unlink(part_path_.c_str());
}

Result<PutFile, FileErrorReason> PutFile::begin(const fs::path& receive, std::string_view name, std::uint64_t size,
                                                const std::optional<std::string>& key,
                                                const std::optional<fs::path>& target) {
  auto checked = files::check_name(name);
  if (!checked) return Err(FileErrorReason::BadName);
  if (size > kMaxUploadBytes) return Err(FileErrorReason::TooLarge);
  // The key becomes part of a file name, so it is checked before any path is built from it.
  if (key && !files::resume_key(*key)) return Err(FileErrorReason::BadName);
  std::error_code made;
  fs::create_directories(receive, made);
  if (made) return Err(files::write_error(made));
  // Runs before try_resume(), so that a keyed partial file past its lifetime is deleted rather
  // than resumed.
  sweep_parts(receive);

  if (key) {
    // Whatever keeps the old partial file from being resumed, the upload starts afresh below
    // instead of failing.
    if (auto resumed = try_resume(receive, *key, size, target)) return std::move(*resumed);
  }
  std::string final_name = free_name(receive, *checked, target);
  fs::path part_path = receive / part_name(final_name, key);
  ::unlink(part_path.c_str());
  files::Fd file(::open(part_path.c_str(), kCreateFlags, kFileMode));
  if (!file) return Err(files::write_error(last_error()));
  return PutFile(receive, std::move(final_name), std::move(part_path), target, size, std::move(file),
                 key.has_value());
}

std::optional<PutFile> PutFile::try_resume(const fs::path& receive, const std::string& key, std::uint64_t size,
                                           const std::optional<fs::path>& target) {
  const std::string suffix = "." + key + std::string(files::kPartSuffix);
  const files::Fd dir = files::open_dir(receive);
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  files::walk(dir.get(), [&](const std::string& name) {
    // The suffix is matched after the leading dot, so that this dot cannot double as the one
    // before the key: `.k` plus kPartSuffix has no final name in it and is passed over.
    if (!utf8::valid(name) || !name.starts_with('.') || !std::string_view(name).substr(1).ends_with(suffix)) {
      return true;
    }
    found = name;
    return false;
  });
  if (!found) return std::nullopt;
  const fs::path part_path = receive / *found;
  const auto drop = [&] {
    ::unlink(part_path.c_str());
    return std::nullopt;
  };
  // The recorded name came from the disk: it must still be one a file may be created under.
  const std::string recorded = found->substr(1, found->size() - 1 - suffix.size());
  auto final_name = files::check_name(recorded);
  // A name that check_name() accepts but returns in a different form is refused as well, since the
  // file on disk was not recorded under it.
  if (!final_name || *final_name != recorded) return drop();
  struct stat st {};
  // Checked by path before opening, so that a link or device is not opened at all, and again on
  // the descriptor because the entry may change in between.
  if (::lstat(part_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return drop();
  // Readable for rehash(), and O_APPEND puts each later write at the end of the stored bytes.
  files::Fd file(::open(part_path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return drop();
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // More bytes than the announced size cannot be the beginning of this upload. An equal length is
  // accepted: nothing is left to write and finish() can follow.
  if (length > size) return drop();
  // Starts without a descriptor. part_file_ and written_ are set only after rehash() has fed the
  // stored bytes to hasher_, so that the hash and the position agree.
  PutFile put(receive, std::move(*final_name), part_path, target, size, files::Fd(), true);
  if (!rehash(file.get(), length, put.hasher_)) {
    put.abandon();
    return std::nullopt;  // dropping it deletes the partial file
  }
  put.part_file_ = std::move(file);
  put.written_ = length;
  return put;
}

Result<std::uint64_t, FileErrorReason> PutFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Chunks must follow each other without gap or overlap. written_ never exceeds total_size_, so
  // the subtraction cannot wrap, whereas adding the length to written_ could overflow. With 6 of
  // 10 bytes written, 4 more pass and 5 are refused.
  if (offset != written_ || !part_file_ || bytes.size() > total_size_ - written_) return Err(FileErrorReason::Io);
  auto wrote = write_all(part_file_.get(), bytes);
  if (!wrote) return Err(files::write_error(wrote.error()));
  hasher_.update(bytes);
  written_ += bytes.size();
  return written_;
}

// `put` is taken by value, so each early return destroys it. With keep_part_ cleared that deletes
// the partial file, keyed or not, and a file with a wrong digest is not resumed later.
Result<std::string, FileErrorReason> PutFile::finish(PutFile put, std::string_view expected) {
  put.keep_part_ = false;
  if (!put.part_file_) return Err(FileErrorReason::Io);
  std::error_code flush;
  {
    // The inner scope closes the descriptor before the file is moved. A flush error is only noted
    // here, so that a wrong size or digest is reported ahead of it.
    const files::Fd file = std::move(put.part_file_);
    if (::fsync(file.get()) != 0) flush = last_error();
  }
  const std::string digest = put.hasher_.finish();
  if (put.written_ != put.total_size_ || digest != expected) return Err(FileErrorReason::HashMismatch);
  if (flush) return Err(files::write_error(flush));
  auto placed = put.place();
  if (!placed) return Err(placed.error());
  // The partial file is gone from its old path, so the destructor has nothing to delete. The name
  // returned may differ from the one begin() chose, since place() can change it.
  put.finished_ = true;
  return put.final_name_;
}

Status<FileErrorReason> PutFile::place() {
  const fs::path dir = target_dir_.value_or(receive_dir_);
  for (int race = 0; race < kMaxNameRaces; ++race) {
    // free_name() is asked only when the name is really taken. It counts partial files too, this
    // upload's own among them, so asking each time would turn `a.txt` into `a (2).txt` without
    // need.
    if (entry_exists(dir / final_name_)) final_name_ = free_name(receive_dir_, final_name_, target_dir_);
    const fs::path destination = dir / final_name_;
    Moved moved = rename_noreplace(part_path_, destination);
    if (moved.kind == Move::Failed) {
      // A copy can itself end as Taken; then the partial file stays and the loop tries another
      // name.
      moved = copy_new(part_path_, destination);  // another volume, or no rename there
      if (moved.kind == Move::Done) ::unlink(part_path_.c_str());
    }
    if (moved.kind == Move::Done) {
      // Flushing the folder makes the new name itself durable. The file is already in place, so
      // the upload succeeds even if the folder cannot be opened.
      const files::Fd folder = files::open_dir(dir);
      if (folder) ::fsync(folder.get());
      return Unit{};
    }
    if (moved.kind == Move::Failed) return Err(files::write_error(moved.error));
    // Another entry took the name since it was checked: the verified file moves on to the next
    // free name instead of being lost.
  }
  return Err(FileErrorReason::Io);
}

std::string free_name(const fs::path& receive, std::string_view name, const std::optional<fs::path>& target) {
  const fs::path dir = target.value_or(receive);
  std::vector<std::string> keyed;
  if (const files::Fd folder = files::open_dir(receive)) {
    keyed = names_in(folder.get(), [](const std::string& entry) {
      return utf8::valid(entry) && files::part_key(entry).has_value();
    });
  }
  // A name is taken if it exists in the destination or if a partial file in the receive folder is
  // recorded under it, so that two unfinished uploads do not aim at one name.
  const auto taken = [&](const std::string& candidate) {
    if (entry_exists(dir / candidate)) return true;
    if (entry_exists(receive / part_name(candidate, std::nullopt))) return true;
    // The prefix may match more than the exact name: a pending `.a.txt.k` file also blocks `a`.
    // That costs a number, not a file.
    const std::string prefix = "." + candidate + ".";
    for (const std::string& part : keyed) {
      if (part.starts_with(prefix)) return true;
    }
    return false;
  };
  std::string whole(name);
  if (!taken(whole)) return whole;
  const std::size_t dot = whole.rfind('.');
  // A dot at the front starts no extension. `a.tar.gz` gives `a.tar (2).gz`, `.profile` gives
  // `.profile (2)`, and `notes` gives `notes (2)`.
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? whole.substr(0, dot) : whole;
  const std::string extension = split ? whole.substr(dot) : std::string();
  // The number is added to the name as given, so a taken `a (2).txt` leads to `a (2) (2).txt`.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(candidate)) return candidate;
  }
}

bool forget(const fs::path& receive, std::string_view key) {
  // The suffix built from the key decides which files are deleted, so a key that resume_key()
  // rejects stops here.
  if (!files::resume_key(key)) return false;
  const files::Fd folder = files::open_dir(receive);
  if (!folder) return false;
  const std::string suffix = "." + std::string(key) + std::string(files::kPartSuffix);
  bool deleted = false;
  for (const std::string& name : names_in(folder.get(), [&](const std::string& n) { return n.ends_with(suffix); })) {
    // Deletes through the folder descriptor that was walked; one successful deletion is enough for
    // true.
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) deleted = true;
  }
  return deleted;
}

void sweep_parts(const fs::path& receive) {
  const files::Fd folder = files::open_dir(receive);
  if (!folder) return;
  const auto now = std::chrono::system_clock::now();
  const auto stale = [&](const std::string& name) {
    if (!name.ends_with(files::kPartSuffix)) return false;
    // Without a key no later upload can find the file again, so its age does not matter.
    if (!files::part_key(name)) return true;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future would make the age negative and keep the file beyond its lifetime, so
    // it counts as stale. So does an age of exactly kKeyedPartLifetime.
    return changed > now || now - changed >= kKeyedPartLifetime;
  };
  for (const std::string& name : names_in(folder.get(), stale)) ::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace quillmere::put_file
