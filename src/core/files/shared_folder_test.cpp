/*
 * Runs SharedFolder against a real temporary folder holding ordinary files beside pipes, links,
 * subfolders and awkward names. The fixture creates the folder, and its helpers make files, set
 * their times and collect the listed names. The last test goes below SharedFolder and calls the
 * lookup and the open separately, so that it can change the folder between the two.
 */
#include "core/files/shared_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::shared_folder {
namespace {

namespace fs = std::filesystem;

class ReceiveFolder : public ::testing::Test {
 protected:
  ReceiveFolder() { fs::create_directories(folder); }
  void make(const std::string& name, std::string_view text = "x") { test::write_text(folder / name, text); }
  // Sets access and modification time to whole seconds since 1970, so the order of a listing does
  // not depend on how fast the files were made.
  void age(const std::string& name, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<std::string> listed() const {
    auto rows = shared.list();
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.name);
    }
    return out;
  }

  // Members are initialised in this order and each uses the one before, so they must not be
  // rearranged. The folder itself is created later, in the constructor body.
  test::TempDir tmp{"receive"};
  fs::path folder = tmp.path() / "Quillmere";
  SharedFolder shared{folder};
};

TEST_F(ReceiveFolder, ListsRegularFilesOnlyNewestFirst) {
  make("old.txt");
  age("old.txt", 1'000'000);
  make(".notes");
  age(".notes", 2'000'000);
  make("Cafe\u0301.txt");
  age("Cafe\u0301.txt", 3'000'000);
  // A negative time must sort as older than 1970, not wrap round to the newest.
  make("before-1970");
  age("before-1970", -5);
  make(".a.quillmere-part");
  make("Shortcut.LNK");
  make("\xff\xfe.bin");  // not UTF-8: never reaches a message
  fs::create_directories(folder / "sub");
  fs::create_symlink(folder / "old.txt", folder / "link.txt");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // The first name was created with a separate combining accent and comes back composed.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Caf\u00e9.txt", ".notes", "old.txt", "before-1970"}));
}

TEST_F(ReceiveFolder, MissingListsEmptyAndUnreadableFails) {
  EXPECT_TRUE(SharedFolder(tmp.path() / "none").list()->empty());
  make("file");
  // Opening a regular file as a folder fails with an error other than ENOENT, so it is not
  // mistaken for an empty folder.
  EXPECT_FALSE(SharedFolder(folder / "file").list().ok());  // not a folder
}

TEST_F(ReceiveFolder, ListingKeepsTheFiveHundredNewest) {
  for (int i = 0; i < 600; ++i) {
    const std::string name = "f" + std::to_string(i);
    make(name);
    age(name, 1'000'000 + i);
  }
  const auto names = listed();
  ASSERT_EQ(names.size(), 500u);
  EXPECT_EQ(names.front(), "f599");
  // The times rise with i, so the newest 500 of 600 run from f599 down to f100.
  EXPECT_EQ(names.back(), "f100");
}

TEST_F(ReceiveFolder, OpenGetHostileNames) {
  make("plain.txt", "plain");
  make(".hidden", "h");
  make("x.LNK", "l");
  make("Cafe\u0301.txt", "cafe");
  make("\u1112\u1161\u11ab", "hangul");
  make("a.quillmere-part");
  fs::create_directories(folder / "sub");
  fs::create_symlink("/etc/hostname", folder / "link");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  for (const char* ok : {"plain.txt", ".hidden", "x.LNK", "Caf\u00e9.txt", "\ud55c"}) {
    EXPECT_TRUE(shared.open_get(ok).ok()) << ok;
  }
  // Six is the length of the content "hangul"; the file was stored under three separate letters
  // and is found by the single composed syllable.
  EXPECT_EQ(shared.open_get("\ud55c")->size(), 6u);
  // Gives the name with the NUL something to hit: cut at the NUL, "plain\0.txt" would open this
  // file instead of being refused.
  make("plain");
  const std::vector<std::string> bad_names{"",     ".",           "..",   "a/b",
                                           "a\\b", "/etc/passwd", "../x", std::string("plain\0.txt", 10)};
  for (const std::string& bad : bad_names) {
    ASSERT_FALSE(shared.open_get(bad).ok()) << bad;
    EXPECT_EQ(shared.open_get(bad).error(), FileErrorReason::BadName) << bad;
  }
  for (const char* hidden : {"a.quillmere-part", "a:b", "sub", "link", "pipe", "missing", "PLAIN.TXT"}) {
    ASSERT_FALSE(shared.open_get(hidden).ok()) << hidden;
    EXPECT_EQ(shared.open_get(hidden).error(), FileErrorReason::NotFound) << hidden;
  }
}

TEST_F(ReceiveFolder, AFileSwappedBetweenLookupAndOpenIsRefused) {
  make("doc.txt", "original");
  const files::Fd dir = files::open_dir(folder);
  // This entry is kept through all the swaps below, standing for a lookup that has gone stale by
  // the time of the open.
  const auto found = files::exact_entry(dir.get(), "doc.txt");
  ASSERT_TRUE(found);
  // A second link keeps the original inode in use, so no file made below can reuse its number.
  fs::create_hard_link(folder / "doc.txt", tmp.path() / "original");
  // Swapped for a link to a file outside, for another file, for a pipe (whose open must not
  // block): each is refused on the open descriptor.
  make("outside.txt", "secret");
  fs::remove(folder / "doc.txt");
  fs::create_symlink(folder / "outside.txt", folder / "doc.txt");
  EXPECT_FALSE(get_file::GetFile::open(dir.get(), *found));
  // "replaced" is as long as "original", 8 bytes, so name, kind and size all match and cannot
  // reveal the swap.
  make("replacement", "replaced");
  fs::rename(folder / "replacement", folder / "doc.txt");
  EXPECT_FALSE(get_file::GetFile::open(dir.get(), *found));
  fs::remove(folder / "doc.txt");
  ASSERT_EQ(::mkfifo((folder / "doc.txt").c_str(), 0600), 0);
  EXPECT_FALSE(get_file::GetFile::open(dir.get(), *found));
}

}  // namespace
}  // namespace quillmere::shared_folder
