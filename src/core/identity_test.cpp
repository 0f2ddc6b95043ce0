/*
 * Exercises the file operations on a real temporary folder made for each test and removed
 * afterwards. Tests prepare the sibling file as well as the target, since a leftover, a directory
 * or a missing parent at that place is what decides how a write goes.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::identity {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable. An empty path
  // reports failure, which SetUp turns into a failed test.
  std::string pattern = (fs::temp_directory_path() / "identity-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file type bits, leaving a value that compares directly with 0600.
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = make_temp_dir();
};

TEST(TempSibling, ReplacesTheExtension) {
  EXPECT_EQ(temp_sibling("/s/settings.json"), fs::path("/s/settings.tmp"));
  EXPECT_EQ(temp_sibling("/s/key.protected"), fs::path("/s/key.tmp"));
  EXPECT_EQ(temp_sibling("/s/relay.protected"), fs::path("/s/relay.tmp"));
  EXPECT_EQ(temp_sibling("/s/rdp-access.json"), fs::path("/s/rdp-access.tmp"));
}

TEST_F(FilesTest, AtomicWriteReplacesTheTargetThroughItsSibling) {
  const auto target = dir / "settings.json";
  put(target, "old");
  // Without truncation the tail of this longer text would remain after "new".
  put(dir / "settings.tmp", "left by an interrupted write, much longer than the new content");
  ASSERT_TRUE(write_atomic(target, std::string_view("new")).ok());
  EXPECT_EQ(text_of(target), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST_F(FilesTest, PrivateFilesAreOnlyForTheUser) {
  const auto target = dir / "key.protected";
  // An existing sibling keeps its 0644 through the open, so the target ends at 0600 only because
  // write_atomic sets the mode itself; the rename carries it over.
  put(dir / "key.tmp", "stale");
  ::chmod((dir / "key.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, std::string_view("sealed"), Access::Private).ok());
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FilesTest, FailedWriteLeavesTheTargetAlone) {
  const auto target = dir / "devices.json";
  put(target, "[]");
  fs::create_directory(dir / "devices.tmp");  // the sibling cannot be created as a file
  const auto written = write_atomic(target, std::string_view("[1]"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, secret::IoKind::Other);
  EXPECT_EQ(text_of(target), "[]");

  const auto missing_dir = write_atomic(dir / "gone" / "settings.json", std::string_view("{}"));
  ASSERT_FALSE(missing_dir.ok());
  // The sibling is created first, so the error names it and not settings.json.
  EXPECT_NE(missing_dir.error().text.find("settings.tmp"), std::string::npos);
}

TEST_F(FilesTest, ReadTellsMissingFromUnreadable) {
  // The explicit length keeps the NUL and the byte after it, which shows that reading does not
  // stop at a NUL.
  put(dir / "a", std::string("x\0y", 3));
  const auto read = read_file(dir / "a");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 3u);

  const auto missing = read_file(dir / "b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, secret::IoKind::NotFound);

  // A directory can be opened for reading, so the error comes from the read step and must not be
  // reported as NotFound.
  fs::create_directory(dir / "c");  // opens, then fails to read
  const auto unreadable = read_file(dir / "c");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, secret::IoKind::Other);
}

}  // namespace
}  // namespace quillmere::identity
