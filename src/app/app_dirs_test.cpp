#include "app/app_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quillmere::app_dirs {
namespace {

namespace fs = std::filesystem;

TEST(AppDirs, TheFolderIsNamedFromQualifierOrganisationAndApplication) {
  EXPECT_EQ(app_folder_name(), "kr.morrowen.Quillmere-PC");
}

TEST(AppDirs, TheTemporaryFallbackIsPrivateOrRefused) {
  test::TempDir temp("dirs");
  const auto made = private_fallback(temp.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, temp.path() / "Quillmere PC");
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(private_fallback(temp.path()).ok()) << "an existing private folder is used again";

  // Opened to others, or a link planted in its place: refused.
  ::chmod(made->c_str(), 0777);
  EXPECT_FALSE(private_fallback(temp.path()).ok());
  fs::remove(*made);
  fs::create_directory(temp.path() / "planted");
  ::chmod((temp.path() / "planted").c_str(), 0700);
  fs::create_directory_symlink(temp.path() / "planted", *made);
  EXPECT_FALSE(private_fallback(temp.path()).ok());
}

}  // namespace
}  // namespace quillmere::app_dirs
