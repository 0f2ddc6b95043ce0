/*
 * Reads, replaces, renames and removes state files with POSIX calls, and reports failures as one
 * Error value built from errno. A write goes to a temporary sibling, is synced and closed, and
 * only then is renamed over the target, so a reader finds either the old content or the new. The
 * order of those steps is what makes the replacement hold across a crash. Recovery code uses
 * set_aside to keep a bad file under a free name, and remove_stale_temps to clear what a cut-short
 * write left.
 */
#include "core/state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace quillmere::state_file {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kDefaultFileMode = 0666;  // narrowed by the umask
constexpr mode_t kFolderMode = 0700;

using fd::Fd;

// Reads errno, so it has to be called straight after the failing call, before another can
// overwrite it.
Error os_error(std::string_view what, const fs::path& path) {
  return Error::from_errno(errno, std::string(what) + " " + path.string());
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked; the loop carries on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a finished rename durable; a failure here leaves the new file in place, so it is not
// reported.
void sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  auto out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace

Error Error::from_errno(int error, std::string_view what) {
  return of(error == ENOENT ? Outcome::NotFound : Outcome::Other,
            std::string(what) + ": " + std::generic_category().message(error));
}

fs::path temp_sibling(const fs::path& path) {
  auto tmp = path;
  // Files in one folder that differ only in their extension share a sibling: "relay.json" and
  // "relay.protected" both give "relay.tmp".
  tmp.replace_extension(kTempExtension);
  return tmp;
}

Result<Bytes, Error> read(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(os_error("open", path));
  Bytes out;
  std::uint8_t buffer[kReadChunkBytes];
  for (;;) {
    // The buffer need not be filled by a read, so a short count is not the end of the file; only
    // zero is.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error("read", path));
    }
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Status<Error> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                           Access access) {
  const auto tmp = temp_sibling(path);
  const mode_t mode = access == Access::Private ? kPrivateFileMode : kDefaultFileMode;
  // The sibling is in the target's folder, which keeps the rename within one file system.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, so nothing is written through
  // it.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Err(os_error("create", tmp));
  const auto fail = [&](std::string_view what) {
    // Built before the unlink, which may change errno.
    Error e = os_error(what, tmp);
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  // A temporary file left by an earlier run keeps its old mode through O_CREAT.
  if (access == Access::Private && ::fchmod(fd.get(), kPrivateFileMode) != 0) return fail("chmod");
  if (!write_all(fd.get(), bytes)) return fail("write");
  // Without this sync, a crash after the rename could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync");
  // Closed by hand because an error from close would be lost in a destructor, and the old file
  // must then stay.
  if (!fd.close()) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  sync_folder(path.parent_path());
  return Unit{};
}

Status<Error> write_atomic(const fs::path& path, std::string_view bytes, Access access) {
  return write_atomic(path, bytes_of(bytes), access);
}

fs::path aside_name(const fs::path& path) {
  auto candidate = with_suffix(path, kAsideSuffix);
  // With ".broken" and ".broken.2" taken, n reaches 3 and ".broken.3" is returned. symlink_status
  // does not follow links, so a dangling one counts as taken.
  for (int n = 2; fs::symlink_status(candidate).type() != fs::file_type::not_found; ++n) {
    candidate = with_suffix(path, std::string(kAsideSuffix) + "." + std::to_string(n));
  }
  return candidate;
}

Result<std::optional<fs::path>, Error> set_aside(const fs::path& path) {
  const auto target = aside_name(path);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return Err(os_error("rename", path));
  }
  ::chmod(target.c_str(), kPrivateFileMode);
  return std::optional(target);
}

void remove_stale_temps(std::span<const fs::path> files) {
  for (const auto& file : files) {
    const auto tmp = temp_sibling(file);
    // A folder or link that happens to have the temporary name is left alone.
    if (fs::symlink_status(tmp).type() == fs::file_type::regular) remove_ignoring_errors(tmp);
  }
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

Status<Error> create_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(Error::from_errno(ec.value(), "create " + dir.string()));
  // Also tightens a folder that already existed; parents made on the way are not changed here.
  if (::chmod(dir.c_str(), kFolderMode) != 0) return Err(os_error("chmod", dir));
  return Unit{};
}

// The view points into the caller's bytes and must not outlive them; the same holds for bytes_of.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace quillmere::state_file
