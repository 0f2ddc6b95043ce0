/*
 * Uploads small files into a temporary folder and checks what is left on disk when an upload is
 * completed, refused, dropped, resumed or swept. A whole run is `begin`, `write` at the current
 * offset, then `finish` with the digest of the full content; the fixture supplies the receive
 * folder. Interrupted uploads are mostly imitated by planting partial files by hand, so the tests
 * depend on the exact naming scheme of those files. gtest builds a new fixture for each test, so
 * folders are not shared between them.
 */
#include "core/files/put_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::put_file {
namespace {

namespace fs = std::filesystem;
using Reason = FileErrorReason;

// 21 characters without a dot, so a valid key: the tests below see 15 and 65 characters refused
// and 64 accepted.
constexpr std::string_view kKey = "resume-key-0123456789";

// Hidden entries are listed too, so a leftover partial file makes a comparison fail. The result is
// sorted because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Upload : public ::testing::Test {
 protected:
  // The folder exists up front so that tests can plant files in it before any upload begins.
  Upload() { fs::create_directories(receive); }

  void make(const fs::path& path, std::string_view text = "x") { test::write_text(path, text); }
  // Sets the entry's modification time `seconds` before now (negative: in the future).
  void age(const fs::path& path, std::int64_t seconds) {
    // Both timestamps get the same value; the second of the pair is the modification time. With
    // AT_SYMLINK_NOFOLLOW a link itself would be aged, not what it points to.
    const std::int64_t at = ::time(nullptr) - seconds;
    const struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  Result<PutFile, Reason> begin(std::string_view name, std::uint64_t size,
                                std::optional<std::string> key = std::nullopt,
                                std::optional<fs::path> target = std::nullopt) {
    return PutFile::begin(receive, name, size, key, target);
  }
  // A whole upload of `text` in one chunk.
  Result<std::string, Reason> upload(std::string_view name, std::string_view text,
                                     std::optional<fs::path> target = std::nullopt) {
    // The announced size is the length of `text`, so the single write fills the upload exactly and
    // `finish` finds neither a short file nor a wrong digest.
    auto put = begin(name, text.size(), std::nullopt, target);
    if (!put) return Err(put.error());
    // EXPECT rather than ASSERT: an ASSERT returns without a value, which does not compile in a
    // function that returns a Result.
    EXPECT_TRUE(put->write(0, test::bytes_of(text)).ok());
    return PutFile::finish(std::move(*put), test::sha256_b64(text));
  }

  // Must stay above `receive`, which is computed from it: members are initialised in the order of
  // their declaration.
  test::TempDir tmp{"upload"};
  fs::path receive = tmp.path() / "Downloads" / "Quillmere";
  std::string key{kKey};
};

TEST_F(Upload, RefusesBadRequestsInOrder) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::optional<std::string> key;
    Reason reason;
  };
  // The last row breaks two rules at once, a reserved name and a size one byte over the limit.
  // That it gives BadName and not TooLarge shows that the name is judged before the size.
  const std::vector<Case> cases{
      {"a.txt", kMaxUploadBytes + 1, std::nullopt, Reason::TooLarge},
      {"a.txt", 1, std::string(15, 'k'), Reason::BadName},
      {"a.txt", 1, std::string(65, 'k'), Reason::BadName},
      {"a.txt", 1, "has.a-dot-in-the-key", Reason::BadName},
      {"a/b", 1, std::string(kKey), Reason::BadName},        // the name is checked first
      {"CON.txt", kMaxUploadBytes + 1, std::nullopt, Reason::BadName},
  };
  for (const Case& c : cases) {
    auto put = begin(c.name, c.size, c.key);
    ASSERT_FALSE(put.ok()) << c.name;
    EXPECT_EQ(put.error(), c.reason) << c.name << " " << c.size;
  }
  // Both upper bounds are inclusive: exactly 4 GiB and a key of 64 characters pass. The size is
  // only announced here; the test writes no data.
  auto largest = begin("big.bin", kMaxUploadBytes, std::string(64, 'k'));
  EXPECT_TRUE(largest.ok());
}

TEST_F(Upload, CreatesTheReceiveFolderAndMovesTheVerifiedFileIntoIt) {
  // Removes the parent as well, so `begin` has to create two levels of folders.
  fs::remove_all(tmp.path() / "Downloads");
  auto put = begin("Cafe\u0301.txt", 10);  // stored under its NFC name
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->final_name(), "Caf\u00e9.txt");
  EXPECT_EQ(put->part_path(), receive / ".Caf\u00e9.txt.quillmere-part");
  // The offset must equal `written`. After "hello" it is 5, so offset 0 is refused, and six bytes
  // at 5 would end at 11 of 10. Neither failure moves the count, which is why the last write at 5
  // still fits and returns 10.
  EXPECT_EQ(*put->write(0, test::bytes_of("hello")), 5u);
  EXPECT_EQ(put->write(0, test::bytes_of("again")).error(), Reason::Io);    // not at `written`
  EXPECT_EQ(put->write(5, test::bytes_of("world!")).error(), Reason::Io);   // one byte beyond the size
  EXPECT_EQ(*put->write(5, test::bytes_of("world")), 10u);                  // ends exactly at the size
  auto name = PutFile::finish(std::move(*put), test::sha256_b64("helloworld"));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "Caf\u00e9.txt");
  EXPECT_EQ(names_in(receive), std::vector<std::string>{"Caf\u00e9.txt"});
  EXPECT_EQ(test::read_text(receive / *name), "helloworld");
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the finished file must have mode 0644, the same as any newly created file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(test::mode_of(receive / *name), 0666 & ~mask);
}

TEST_F(Upload, AFailedFinishLeavesNothing) {
  // In the second case the digest matches the four bytes sent, so the refusal comes from the
  // length alone. Both rounds use one key: had the first left its partial file, the second would
  // resume at 5 and its write at offset 0 would fail.
  for (const auto& [sent, digest] : std::vector<std::pair<std::string, std::string>>{
           {"hello", test::sha256_b64("other")},   // the wrong digest
           {"hell", test::sha256_b64("hell")}}) {  // fewer bytes than announced
    auto put = begin("a.txt", 5, key);
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(put->write(0, test::bytes_of(sent)).ok());
    auto name = PutFile::finish(std::move(*put), digest);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error(), Reason::HashMismatch);
    EXPECT_TRUE(names_in(receive).empty()) << sent;  // the keyed partial file too
  }
}

TEST_F(Upload, DroppingKeepsOnlyAKeyedPartialFile) {
  {
    // All three uploads are dropped by the end of this block, which runs their destructors. The
    // third has a key as well, so only `abandon` accounts for its file being gone.
    auto plain = begin("plain.txt", 5);
    auto keyed = begin("keyed.txt", 5, key);
    auto abandoned = begin("gone.txt", 5, "another-key-0123456789");
    ASSERT_TRUE(plain.ok() && keyed.ok() && abandoned.ok());
    abandoned->abandon();
  }
  EXPECT_EQ(names_in(receive), std::vector<std::string>{".keyed.txt." + key + ".quillmere-part"});
}

TEST_F(Upload, FreeNamesSkipFilesAndPartialFilesThatWillBecomeThem) {
  struct Case {
    std::vector<std::string> present;  // in the receive folder
    std::string name;
    std::string free;
  };
  const std::string keyed = "." + key + ".quillmere-part";
  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (2).gz"; a
  // leading dot starts no extension, so ".notes" gets its number at the end.
  const std::vector<Case> cases{
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{".notes"}, ".notes", ".notes (2)"},
      {{"README"}, "README", "README (2)"},
      {{".report.pdf" + keyed}, "report.pdf", "report (2).pdf"},
      {{".a.b" + keyed}, "a", "a (2)"},              // a keyed file of "a.b" begins with ".a."
      {{".x.quillmere-part"}, "x", "x (2)"},
      {{".x.bad-key.quillmere-part"}, "x", "x"},     // no valid key: not a file to be
  };
  for (const Case& c : cases) {
    // Each row needs an empty folder. A "report (2).pdf" left from an earlier row would turn the
    // later answer "report (2).pdf" into "report (3).pdf".
    fs::remove_all(receive);
    fs::create_directories(receive);
    for (const std::string& name : c.present) make(receive / name);
    EXPECT_EQ(free_name(receive, c.name, std::nullopt), c.free) << c.name;
  }
  // Into another folder: its own entries, and the receive folder's partial files.
  const fs::path target = tmp.path() / "Documents";
  fs::create_directories(target);
  make(target / "b.txt");
  // Documents has no c.txt; this partial file alone makes the name count as taken there, because
  // partial files stay in the receive folder whatever their destination.
  make(receive / ".c.txt.quillmere-part");
  EXPECT_EQ(free_name(receive, "b.txt", target), "b (2).txt");
  EXPECT_EQ(free_name(receive, "c.txt", target), "c (2).txt");
  EXPECT_EQ(free_name(receive, "report.pdf", target), "report.pdf");
}

TEST_F(Upload, ANameTakenDuringTheUploadGivesTheNextFreeName) {
  auto put = begin("report.pdf", 4);
  ASSERT_TRUE(put.ok());
  ASSERT_TRUE(put->write(0, test::bytes_of("data")).ok());
  // Created after `begin` chose "report.pdf" and before `finish`, so the chosen name is out of
  // date when the file is moved.
  make(receive / "report.pdf", "first");
  // A check that follows links, such as fs::exists, would call this name free; the expected (3)
  // requires looking at the entry itself.
  fs::create_symlink("nowhere", receive / "report (2).pdf");  // a dangling link is an entry too
  auto name = PutFile::finish(std::move(*put), test::sha256_b64("data"));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "report (3).pdf");
  EXPECT_EQ(test::read_text(receive / "report.pdf"), "first");
  EXPECT_EQ(test::read_text(receive / "report (3).pdf"), "data");
}

TEST_F(Upload, IntoABrowseFolderThePartialFileStaysInTheReceiveFolder) {
  const fs::path target = tmp.path() / "Documents";
  fs::create_directories(target);
  auto put = begin("a.txt", 3, std::nullopt, target);
  ASSERT_TRUE(put.ok());
  // `sweep_parts` and `forget` are given only the receive folder, so a partial file anywhere else
  // would be out of their reach.
  EXPECT_EQ(put->part_path().parent_path(), receive);
  ASSERT_TRUE(put->write(0, test::bytes_of("abc")).ok());
  EXPECT_EQ(*PutFile::finish(std::move(*put), test::sha256_b64("abc")), "a.txt");
  EXPECT_EQ(test::read_text(target / "a.txt"), "abc");
  EXPECT_TRUE(names_in(receive).empty());
}

TEST_F(Upload, OnAnotherVolumeTheFileIsCopiedAndThePartialFileDeleted) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern` holds
  // the real path afterwards.
  std::string pattern = "/dev/shm/upload-target-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path target = pattern;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(receive.c_str(), &a), 0);
  ASSERT_EQ(::stat(target.c_str(), &b), 0);
  // On one volume a plain move would do and the copy would go untested. The folder is removed
  // first because GTEST_SKIP returns from the test.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(target);
    GTEST_SKIP() << "/dev/shm is on the same volume";
  }
  make(target / "a.txt", "old");
  auto name = upload("a.txt", "copied bytes", target);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "a (2).txt");
  EXPECT_EQ(test::read_text(target / "a (2).txt"), "copied bytes");
  EXPECT_EQ(test::read_text(target / "a.txt"), "old");
  EXPECT_TRUE(names_in(receive).empty());
  // This folder lies outside the fixture's temporary folder, so the test removes it itself.
  fs::remove_all(target);
}

TEST_F(Upload, ResumesAKeyedPartialFileUnderItsRecordedName) {
  const std::string head(1000, 'h');
  const std::string tail(4000, 't');
  // Stands for an upload dropped after 1000 of 5000 bytes. The file's name carries the key, by
  // which it is found, and the final name, which wins over the one in the new request.
  make(receive / (".report.pdf." + key + ".quillmere-part"), head);
  auto put = begin("another name.pdf", 5000, key);
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->written(), 1000u);
  EXPECT_EQ(put->final_name(), "report.pdf");
  EXPECT_TRUE(put->keep_part());
  ASSERT_TRUE(put->write(1000, test::bytes_of(tail)).ok());
  auto name = PutFile::finish(std::move(*put), test::sha256_b64(head + tail));  // the digest covers both
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "report.pdf");
  EXPECT_EQ(test::read_text(receive / "report.pdf"), head + tail);
}

TEST_F(Upload, APartialFileThatCannotBeResumedIsDeletedAndTheUploadStartsFresh) {
  struct Case {
    std::string recorded;  // the final name in the partial file's name
    std::string text;
    std::int64_t age_seconds;
  };
  // The upload below announces 5000 bytes, so 6000 is too long, and 25 hours are 90,000 seconds
  // against a lifetime of 86,400.
  const std::vector<Case> cases{
      {"long.bin", std::string(6000, 'l'), 0},   // longer than the announced size
      {"old.bin", "old", 25 * 3600},             // swept before the resume is tried
      {"CON", "device", 0},                      // a recorded name no file may be created under
      {"a.", "dot", 0},
  };
  for (const Case& c : cases) {
    const fs::path part = receive / ("." + c.recorded + "." + key + ".quillmere-part");
    make(part, c.text);
    // Has to follow `make`, since writing the file sets its modification time to now.
    age(part, c.age_seconds);
    auto put = begin("new.bin", 5000, key);
    ASSERT_TRUE(put.ok()) << c.recorded;
    EXPECT_EQ(put->written(), 0u) << c.recorded;
    EXPECT_EQ(put->final_name(), "new.bin");
    EXPECT_FALSE(fs::exists(part)) << c.recorded;
    // Otherwise the dropped upload would keep its own partial file for this key, and the next row
    // would start with two candidates to resume.
    put->abandon();
  }
}

TEST_F(Upload, TheSweepDeletesStaleAndUnkeyedPartialFilesOnly) {
  struct Case {
    std::string name;
    std::int64_t age_seconds;
    bool kept;
  };
  const std::string keyed = "." + key + ".quillmere-part";
  // 23 and 25 hours lie an hour to either side of the one-day lifetime, so a slow run cannot
  // change the outcome.
  const std::vector<Case> cases{
      {".fresh.txt" + keyed, 23 * 3600, true},
      {".stale.txt" + keyed, 25 * 3600, false},
      {".future.txt" + keyed, -3600, false},
      {".plain.txt.quillmere-part", 0, false},
      {".short.txt.key.quillmere-part", 0, false},   // not a valid key
      {"notes.txt", 30 * 24 * 3600, true},           // not a partial file
      {"photo.QUILLMERE-PART", 30 * 24 * 3600, true},
  };
  for (const Case& c : cases) {
    make(receive / c.name);
    age(receive / c.name, c.age_seconds);
  }
  // The name fits the pattern of an unkeyed partial file, so only its being a folder keeps it.
  fs::create_directories(receive / ".folder.quillmere-part");  // a folder is never removed
  sweep_parts(receive);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(receive / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(receive / ".folder.quillmere-part"));
}

TEST_F(Upload, ForgetDeletesTheKeysPartialFilesOnly) {
  make(receive / (".a.txt." + key + ".quillmere-part"));
  make(receive / (".b.txt." + key + ".quillmere-part"));
  make(receive / ".c.txt.other-key-0123456789.quillmere-part");
  // A malformed key and a valid one without files both give false, and the count of three confirms
  // that nothing was deleted for either.
  EXPECT_FALSE(forget(receive, "short"));
  EXPECT_FALSE(forget(receive, "no-such-key-0123456789"));
  EXPECT_EQ(names_in(receive).size(), 3u);
  EXPECT_TRUE(forget(receive, key));
  EXPECT_EQ(names_in(receive), std::vector<std::string>{".c.txt.other-key-0123456789.quillmere-part"});
}

}  // namespace
}  // namespace quillmere::put_file
