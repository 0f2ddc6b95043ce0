/*
 * Runs the file operations against a real temporary folder and looks at what is on disk
 * afterwards: content, mode and which names exist. Most tests first plant an obstacle, such as a
 * stale sibling, a folder where a file should go or a dangling link, and then check both the
 * result and that unrelated files were left as they were. The test of temp_sibling needs no
 * folder, as it only works on names.
 */
#include "core/state/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::state_file {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

class FilesTest : public ::testing::Test {
 public:
  // A fatal failure here keeps the test body from running, so no test works on an empty path.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  test::TempDir temp{"state-file"};
  // Initialised from temp, so it must stay declared after it.
  fs::path dir = temp.path();
};

TEST(TempSibling, ReplacesTheExtension) {
  EXPECT_EQ(temp_sibling("/s/settings.json"), fs::path("/s/settings.tmp"));
  EXPECT_EQ(temp_sibling("/s/key.protected"), fs::path("/s/key.tmp"));
  EXPECT_EQ(temp_sibling("/s/relay.protected"), fs::path("/s/relay.tmp"));
  EXPECT_EQ(temp_sibling("/s/rdp-access.json"), fs::path("/s/rdp-access.tmp"));
}

TEST_F(FilesTest, AtomicWriteReplacesTheTargetThroughItsSibling) {
  const auto target = dir / "settings.json";
  write_text(target, "old");
  // Longer than the new content on purpose: without truncation its tail would follow "new" in the
  // target.
  write_text(dir / "settings.tmp", "left by an interrupted write, much longer than the new content");
  ASSERT_TRUE(write_atomic(target, std::string_view("new")).ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST_F(FilesTest, PrivateFilesAreOnlyForTheUser) {
  const auto target = dir / "key.protected";
  // The stale sibling is readable by others, and opening an existing file does not change its
  // mode. The 0600 checked below therefore has to come from the explicit chmod.
  write_text(dir / "key.tmp", "stale");
  ::chmod((dir / "key.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, std::string_view("sealed"), Access::Private).ok());
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FilesTest, FailedWriteLeavesTheTargetAlone) {
  const auto target = dir / "devices.json";
  write_text(target, "[]");
  fs::create_directory(dir / "devices.tmp");  // the sibling cannot be created as a file
  const auto written = write_atomic(target, std::string_view("[1]"));
  ASSERT_FALSE(written.ok());
  // Opening a folder for writing does not fail with ENOENT, so the outcome is Other and not
  // NotFound.
  EXPECT_EQ(written.error().outcome, Outcome::Other);
  EXPECT_EQ(read_text(target), "[]");

  const auto missing_dir = write_atomic(dir / "gone" / "settings.json", std::string_view("{}"));
  ASSERT_FALSE(missing_dir.ok());
  // The sibling is the first file touched, so the error names it and not the target.
  EXPECT_NE(missing_dir.error().text.find("settings.tmp"), std::string::npos);
}

TEST_F(FilesTest, ReadTellsMissingFromUnreadable) {
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // "x".
  write_text(dir / "a", std::string("x\0y", 3));
  const auto got = read(dir / "a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 3u);

  const auto missing = read(dir / "b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().outcome, Outcome::NotFound);

  fs::create_directory(dir / "c");  // opens, then fails to read
  const auto unreadable = read(dir / "c");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().outcome, Outcome::Other);
}

TEST_F(FilesTest, SetAsideNeverReplacesAnEarlierCopy) {
  const auto target = dir / "devices.json";
  // The first star takes the value out of the Result, leaving an empty optional: a missing file is
  // a success with no name.
  EXPECT_FALSE(*set_aside(target)) << "nothing to set aside";

  // Each round recreates the target with mode 0644, so the 0600 found on the copy shows that
  // set_aside narrowed it. The three rounds must take ".broken", ".broken.2" and ".broken.3" in
  // turn.
  for (const std::string text : {"first", "second", "third"}) {
    write_text(target, text);
    ::chmod(target.c_str(), 0644);
    const auto aside = set_aside(target);
    ASSERT_TRUE(aside.ok()) << aside.error().text;
    ASSERT_TRUE(*aside);
    EXPECT_EQ(read_text(**aside), text);
    EXPECT_EQ(mode_of(**aside), 0600u);
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(read_text(dir / "devices.json.broken"), "first");
  EXPECT_EQ(read_text(dir / "devices.json.broken.2"), "second");
  EXPECT_EQ(read_text(dir / "devices.json.broken.3"), "third");

  // A name taken by anything at all, a dangling link included, is not free.
  fs::create_symlink(dir / "nowhere", dir / "cert.der.broken");
  EXPECT_EQ(aside_name(dir / "cert.der"), dir / "cert.der.broken.2");
}

TEST_F(FilesTest, StaleTemporarySiblingsAreRemoved) {
  write_text(dir / "settings.json", "{}");
  write_text(dir / "settings.tmp", "cut short");
  write_text(dir / "relay.tmp", "cut short");
  fs::create_directory(dir / "devices.tmp");
  write_text(dir / "other.tmp", "not ours");
  // The file "relay.protected" does not exist, yet its sibling must go: a first write that was cut
  // short leaves just the temporary file.
  const fs::path files[] = {dir / "settings.json", dir / "relay.protected", dir / "devices.json"};
  remove_stale_temps(files);
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
  EXPECT_FALSE(fs::exists(dir / "relay.tmp"));
  EXPECT_EQ(read_text(dir / "settings.json"), "{}");
  EXPECT_TRUE(fs::is_directory(dir / "devices.tmp")) << "only files are ours to remove";
  EXPECT_TRUE(fs::exists(dir / "other.tmp")) << "only the siblings of the named files go";
}

}  // namespace
}  // namespace quillmere::state_file
