/*
 * Keeps the application to one instance per user by locking a file named after the user's runtime
 * folder or uid. The caller of acquire keeps the returned descriptor open, since closing it gives
 * the lock up.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillmere::single_instance {

std::filesystem::path lock_file(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / (std::string(name) + ".lock");
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / (std::string(name) + "-" + std::to_string(::getuid()) + ".lock");
}

int acquire(std::string_view name) {
  const auto path = lock_file(name);
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after this process ends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // LOCK_NB makes a held lock fail at once instead of waiting for the other process to exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quillmere::single_instance
