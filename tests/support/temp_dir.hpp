#pragma once
// A temporary folder for a test: new and empty, under the system's temporary folder, removed
// with everything in it when the object goes.

#include <filesystem>
#include <string_view>

namespace quillmere::test {

class TempDir {
 public:
  // A folder named after `prefix` ("identity" gives ".../identity-Ab12Cd").
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::test
