/*
 * Reads whole files and replaces files so that a reader of the path finds either the old content
 * or the new. Both write_atomic overloads and write_secret end in the same sequence: fill a
 * sibling, flush it, close it, rename it over the target, then sync the folder. Failures before
 * the rename leave the target untouched, and errors carry the errno of the step that failed.
 */
#include "core/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmere::identity {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kDefaultFileMode = 0666;  // narrowed by the umask

// Closes a file descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result of close.
  bool close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again after the
    // system has given it to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
IoError os_error(std::string_view what, const std::filesystem::path& path) {
  return IoError::from_errno(errno, std::string(what) + " " + path.string());
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked: if 4,096 of 10,000 are taken, the next round offers
    // the remaining 5,904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a finished rename durable; a failure here leaves the new file in place, so it is not
// reported.
void sync_folder(const std::filesystem::path& folder) {
  // A bare name such as "settings.json" has an empty parent path, which means the current folder.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  auto tmp = path;
  // Paths that differ only in their extension share one sibling, so they must not be written at
  // the same time.
  tmp.replace_extension("tmp");
  return tmp;
}

Result<Bytes, IoError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(os_error("open", path));
  Bytes out;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error("read", path));
    }
    // Zero bytes mean the end of the file, so an empty file is a success with empty content.
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Status<IoError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             Access access) {
  const auto tmp = temp_sibling(path);
  const mode_t mode = access == Access::Private ? kPrivateFileMode : kDefaultFileMode;
  // O_NOFOLLOW makes the open fail if the sibling is a symbolic link, rather than writing through
  // to its target.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Err(os_error("create", tmp));
  const auto fail = [&](std::string_view what) {
    // Taken before the unlink, which may change errno.
    IoError e = os_error(what, tmp);
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  // A temporary file left by an earlier run keeps its old mode through O_CREAT.
  if (access == Access::Private && ::fchmod(fd.get(), kPrivateFileMode) != 0) return fail("chmod");
  if (!write_all(fd.get(), bytes)) return fail("write");
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (!fd.close()) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  sync_folder(path.parent_path());
  return Unit{};
}

Status<IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                             Access access) {
  return write_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), access);
}

Status<IoError> write_secret(secret::KeyCache& keys, const std::filesystem::path& path,
                             std::span<const std::uint8_t> plaintext) {
  // A failure to get the key or to seal returns before any file is touched.
  auto key = secret::imp::key(keys);
  if (!key) return Err(std::move(key.error()));
  auto sealed = secret::seal(*key, plaintext);
  if (!sealed) return Err(std::move(sealed.error()));
  return write_atomic(path, *sealed, Access::Private);
}

}  // namespace quillmere::identity
