#include "app/app_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmere::app_dirs {

std::string app_folder_name() {
  std::string name = std::string(kQualifier) + "." + std::string(kOrganisation) + "." + std::string(kApplication);
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name;
}

std::optional<std::filesystem::path> data_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return std::filesystem::path(data) / app_folder_name();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".local" / "share" / app_folder_name();
  return std::nullopt;
}

Result<std::filesystem::path, std::string> private_fallback(const std::filesystem::path& temp) {
  const auto folder = temp / std::string(kApplication);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Err(folder.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Err(folder.string() + ": 이 사용자만 쓰는 폴더가 아닙니다");
  }
  return folder;
}

Result<std::filesystem::path, std::string> settings_folder() {
  if (auto folder = data_folder()) return *folder;
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return private_fallback(temp);
}

}  // namespace quillmere::app_dirs
