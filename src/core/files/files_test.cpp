/*
 * Pins down the naming, path and browse-root rules, mostly as tables of inputs with their expected
 * results. The text rules are called directly with literals, while the FilesTree tests first
 * create entries in a temporary folder, because the functions they call read the disk. SetGate
 * takes the place of the platform's gate and records what it was asked. Limits and user messages
 * are written out as literals here, so changing one in the code means changing it here as well.
 */
#include "core/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/utf8.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::files {
namespace {

// Drops the folders so that a test can compare order and numbering of the keys alone.
std::vector<std::string> keys(const std::vector<Root>& roots) {
  std::vector<std::string> out;
  for (const auto& [key, folder] : roots) out.push_back(key);
  return out;
}

TEST(CustomRoots, KeysFromTheLastName) {
  struct Case {
    std::string folder;
    std::string key;
  };
  const Case cases[] = {
      {"/home/a/Work", "folder:Work"},
      {"/home/a/Work/", "folder:Work"},    // trailing separators do not hide the name
      {"/home/a/Work/.", "folder:Work"},   // nor does a "." component
      {"/home/a/사진", "folder:사진"},
      {"/", "folder:/"},                   // no name: the text itself
      {"", "folder:"},
      {"/home/a/..", "folder:/home/a/.."},
      {"/home/a/..//", "folder:/home/a/.."},  // less its trailing separators
  };
  for (const auto& c : cases) {
    const auto roots = custom_roots({c.folder});
    // Fatal on purpose: the lines below index the first root.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].first, c.key) << c.folder;
    // Only the key is tidied; the folder stays as the user gave it, trailing separators included.
    EXPECT_EQ(roots[0].second, std::filesystem::path(c.folder));
  }
}

// Clashes are decided on lower-cased keys, but the returned key keeps its own case, which is why
// the third folder ends up as "folder:work (3)" with a small w.
TEST(CustomRoots, ClashesIgnoringCaseAreNumbered) {
  // Each candidate is checked against every earlier key again, so the third Work skips (2).
  EXPECT_EQ(keys(custom_roots({"/home/a/Work", "/media/b/Work", "/home/a/work"})),
            (std::vector<std::string>{"folder:Work", "folder:Work (2)", "folder:work (3)"}));
  // A user folder literally named like a numbered key takes that key first.
  EXPECT_EQ(keys(custom_roots({"/x/A (2)", "/y/A", "/z/a"})),
            (std::vector<std::string>{"folder:A (2)", "folder:A", "folder:a (3)"}));
  // Case is folded beyond ASCII.
  EXPECT_EQ(keys(custom_roots({"/x/Été", "/y/été", "/z/ΣΟΦΙΑ", "/w/σοφια"})),
            (std::vector<std::string>{"folder:Été", "folder:été (2)", "folder:ΣΟΦΙΑ", "folder:σοφια (2)"}));
  EXPECT_TRUE(custom_roots({}).empty());
}

// Compares whole paths exactly, unlike the path keys used elsewhere, so the allowed set must spell
// a folder just as the root does.
class SetGate : public BrowseGate {
 public:
  explicit SetGate(std::set<std::filesystem::path> allowed) : allowed_(std::move(allowed)) {}
  bool allows(const std::filesystem::path& folder) override {
    asked.push_back(folder);
    return allowed_.contains(folder);
  }
  // Grows by one with each question, in the order asked, and is public so that a test can inspect
  // it afterwards.
  std::vector<std::filesystem::path> asked;

 private:
  std::set<std::filesystem::path> allowed_;
};

TEST(OfferedRoots, KeepsWhatTheGateAllowsInOrder) {
  SetGate gate({"/home/a/Documents", "/data/Work"});
  const std::vector<Root> roots{
      {"desktop", "/home/a/Desktop"}, {"documents", "/home/a/Documents"}, {"folder:Work", "/data/Work"}};
  const auto offered = offered_roots(roots, gate);
  EXPECT_EQ(keys(offered), (std::vector<std::string>{"documents", "folder:Work"}));
  // Three questions for three roots: filtering stops neither at a refusal nor at the first match.
  EXPECT_EQ(gate.asked.size(), 3u);
}


// Names a phone may create files under, and what they become.
TEST(CheckName, TheNameTable) {
  // Exactly kMaxNameBytes long, so the name itself passes and one more byte fails.
  const std::string a200(200, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> result;  // none: BadName
  };
  // The explicit length in the NUL case keeps the NUL inside the name, where a plain literal would
  // end at it. The literal after \x1f is split so that "b" is not read as a further hex digit. The
  // two long names ending in an accent straddle the limit: 198 + 3 bytes shrink to 200 and pass,
  // 199 + 3 shrink to 201 and fail.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {" a", " a"},                                   // a leading space is kept
      {"e\u0301", "\u00e9"},                          // composed
      {"\u1112\u1161\u11ab.txt", "\ud55c.txt"},      // Hangul jamo compose to one syllable
      {"\ud55c.txt", "\ud55c.txt"},
      {a200, a200},
      {a200 + "a", std::nullopt},
      {std::string(198, 'a') + "e\u0301", std::string(198, 'a') + "\u00e9"},  // 201 bytes as sent
      {std::string(199, 'a') + "e\u0301", std::nullopt},                     // 201 composed
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a.", std::nullopt},
      {"a ", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a:b", std::nullopt},
      {"a|b", std::nullopt},
      {"a*b", std::nullopt},
      {"a?b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a<b", std::nullopt},
      {"a>b", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\x1f" "b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},
      {"\xff.txt", std::nullopt},                     // not UTF-8
      {"\xc0\xaf", std::nullopt},                     // an overlong "/"
      {"\xed\xa0\x80", std::nullopt},                 // a surrogate
      {"a\uff0fb", "a\uff0fb"},                       // a look-alike of "/" is not refused
      {"photo.quillmere-part", std::nullopt},
      {"photo.QUILLMERE-PART", "photo.QUILLMERE-PART"},
      {"con", std::nullopt},
      {"Con.txt", std::nullopt},
      {"NUL.tar.gz", std::nullopt},
      {"lpt9", std::nullopt},
      {"com3 .txt", std::nullopt},
      {"com3\u3000.txt", std::nullopt},               // any White_Space trails off the stem
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {" CON", " CON"},
      {"CONSOLE", "CONSOLE"},
      {"COM\u00b9", "COM\u00b9"},                     // a superscript digit is no digit
  };
  for (const auto& c : cases) {
    const auto got = check_name(c.name);
    if (c.result) {
      // Fatal, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), FileErrorReason::BadName);
    }
  }
}

TEST(CheckPath, PartsOrBadName) {
  // Folds the result into an optional so that each case is one comparison, and checks the reason
  // on the way, so a refusal for any other reason fails the test too.
  const auto parts_of = [](std::string_view path) -> std::optional<std::vector<std::string>> {
    auto got = check_path(path);
    if (!got) {
      EXPECT_EQ(got.error(), FileErrorReason::BadName);
      return std::nullopt;
    }
    return *got;
  };
  using Parts = std::vector<std::string>;
  // The empty path succeeds with no parts, which is not the same as the refusal reported as
  // nullopt.
  EXPECT_EQ(parts_of(""), Parts{});
  EXPECT_EQ(parts_of("a/b"), (Parts{"a", "b"}));
  EXPECT_EQ(parts_of("e\u0301/x"), (Parts{"e\u0301", "x"}));  // not normalized
  // These characters would be refused in a name to be created, but a part may have to match an
  // entry that already has them.
  EXPECT_EQ(parts_of("a?/b*|/c\"<>"), (Parts{"a?", "b*|", "c\"<>"}));
  std::string parts32 = "p";
  // Starts at 1 because the string already holds one part. The result is 32 parts in 63 bytes, far
  // below the byte limit, so adding "/p" later trips the part count alone.
  for (int i = 1; i < 32; ++i) parts32 += "/p";
  EXPECT_EQ(parts_of(parts32)->size(), 32u);
  // A single part may fill the whole path limit; the 200-byte limit on created names does not
  // apply to it.
  EXPECT_EQ(parts_of(std::string(512, 'a'))->size(), 1u);
  // "a//b", "/a", "a/" and "/" fail through an empty part. "a/../b" is refused although it would
  // resolve to "b", since ".." is rejected and not folded.
  for (const std::string bad : {"a//b", "/a", "a/", "/", "..", "../etc", "a/../b", "./a", "a/./b",
                                "/etc/passwd", "a:b", "x.", "x ", "a\\b", "a\x01", "\xff",
                                "a\u009fb"}) {
    EXPECT_EQ(parts_of(bad), std::nullopt) << bad;
  }
  // Kept out of the loop, where the literal would end at the NUL and become a valid "a".
  EXPECT_EQ(parts_of(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(parts_of(parts32 + "/p"), std::nullopt);
  EXPECT_EQ(parts_of(std::string(513, 'a')), std::nullopt);
}

TEST(PartKey, KeyedPartialFileNames) {
  // The shortest and the longest accepted key, so the cases with 15 and 65 characters miss by one.
  const std::string key16(16, 'k'), key64(64, 'K');
  struct Case {
    std::string name;
    std::optional<std::string> key;
  };
  // The first name has a dot of its own, which shows that the key starts after the last one. The
  // case with "!" is 16 characters long, so it fails on the character and not on the length.
  const Case cases[] = {
      {".report.old." + key16 + ".quillmere-part", key16},
      {".a." + key64 + ".quillmere-part", key64},
      {"." + std::string("aZ09-_aZ09-_aZ09") + ".quillmere-part", "aZ09-_aZ09-_aZ09"},
      {".a." + std::string(15, 'k') + ".quillmere-part", std::nullopt},
      {".a." + std::string(65, 'k') + ".quillmere-part", std::nullopt},
      {".a." + std::string(15, 'k') + "!.quillmere-part", std::nullopt},
      {".report.quillmere-part", std::nullopt},  // unkeyed
      {key16 + ".quillmere-part", std::nullopt},  // no dot before the key
      {".a." + key16 + ".QUILLMERE-PART", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = part_key(c.name);
    // part_key returns a view into c.name; copying it into a string makes both sides the same
    // type.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.key) << c.name;
  }
}

TEST(WireName, NfcWithoutCopyOrNothingForInvalidBytes) {
  EXPECT_EQ(wire_name("Cafe\u0301"), "Caf\u00e9");
  EXPECT_EQ(wire_name("\u1112\u1161\u11ab"), "\ud55c");
  EXPECT_EQ(wire_name("plain.txt"), "plain.txt");
  EXPECT_EQ(wire_name("\xff\xfe"), std::nullopt);
  // One malformed sequence refuses the whole name; it is not patched with U+FFFD as in path keys.
  EXPECT_EQ(wire_name("a\xc0\xaf"), std::nullopt);
  // The writer of messages never sees invalid UTF-8 from a listing row.
  EXPECT_TRUE(utf8::valid(*wire_name("\u00e9\u0301")));
}

TEST(WriteError, NoSpaceAndQuotaAreDiskFull) {
  // The two disk-full codes are given in different categories, so both categories are covered as
  // well.
  EXPECT_EQ(write_error(std::error_code(ENOSPC, std::generic_category())), FileErrorReason::DiskFull);
  EXPECT_EQ(write_error(std::error_code(EDQUOT, std::system_category())), FileErrorReason::DiskFull);
  EXPECT_EQ(write_error(std::make_error_code(std::errc::permission_denied)), FileErrorReason::Io);
  // 39 and 112 are disk-full codes elsewhere, but not here (ENOTEMPTY, EHOSTDOWN).
  EXPECT_EQ(write_error(std::error_code(39, std::system_category())), FileErrorReason::Io);
  EXPECT_EQ(write_error(std::error_code(112, std::system_category())), FileErrorReason::Io);
}

TEST(PathKey, ContainmentByLowerCasedKeys) {
  EXPECT_EQ(path_key("/Users/A/"), "/users/a");
  EXPECT_EQ(path_key("/"), "/");
  EXPECT_EQ(path_key("C:\\Dir\\"), "c:/dir");
  EXPECT_EQ(path_key("/x/\xff"), "/x/\ufffd");
  // Path keys are pure text, so none of these folders has to exist.
  EXPECT_TRUE(under("/Users/a/Docs", "/users/A"));
  EXPECT_TRUE(under("/users/a", "/Users/A/"));
  EXPECT_FALSE(under("/Users/a/Docs2", "/Users/a/Docs"));
  EXPECT_FALSE(under("/Users", "/Users/a"));
  // The key of "/" already ends with the separator. Appending another would give "//", and nothing
  // would lie under the root.
  EXPECT_TRUE(under("/anything", "/"));
}

// GoogleTest builds a new fixture object for each test, so entries made in one test go into a
// TempDir object that the others do not share.
class FilesTree : public ::testing::Test {
 protected:
  // The default text is one byte long, which the size check in the lookup test relies on.
  std::filesystem::path make(const std::string& name, std::string_view text = "x") {
    const auto path = dir.path() / name;
    test::write_text(path, text);
    return path;
  }
  test::TempDir dir{"files"};
};

TEST_F(FilesTree, ExactEntryMatchesNfcCaseSensitivelyAndNeverFollowsLinks) {
  // Stored decomposed here and asked for composed below, so a match proves that both sides are
  // normalized. The test needs a filesystem that keeps name bytes as they are given.
  make("Cafe\u0301.txt");
  make("\u1112\u1161\u11ab");  // Hangul stored as jamo
  make("Photo.jpg");
  make("\xff.bin");
  // The target need not exist: creating a link does not require it, and the lookup does not follow
  // it.
  std::filesystem::create_symlink("/etc/hostname", dir.path() / "link");

  const auto cafe = exact_entry(dir.path(), "Caf\u00e9.txt");
  ASSERT_TRUE(cafe);
  EXPECT_EQ(cafe->name, "Cafe\u0301.txt");  // the on-disk spelling
  EXPECT_EQ(cafe->meta.kind, Kind::File);
  EXPECT_EQ(cafe->meta.size, 1u);
  ASSERT_TRUE(exact_entry(dir.path(), "\ud55c"));
  EXPECT_EQ(exact_entry(dir.path(), "\ud55c")->name, "\u1112\u1161\u11ab");
  // NFC leaves case alone, so "photo.jpg" does not find "Photo.jpg".
  EXPECT_FALSE(exact_entry(dir.path(), "photo.jpg"));
  EXPECT_FALSE(exact_entry(dir.path(), "\xff.bin"));  // not UTF-8 on either side
  ASSERT_TRUE(exact_entry(dir.path(), "link"));
  EXPECT_EQ(exact_entry(dir.path(), "link")->meta.kind, Kind::Link);
  // Opening the missing folder gives an empty Fd, which ends the lookup before any walk.
  EXPECT_FALSE(exact_entry(dir.path() / "missing", "x"));
}

TEST_F(FilesTree, MillisInWholeMillisecondsAndZeroBeforeTheEpoch) {
  const auto path = make("t");
  const auto meta_after = [&](std::int64_t seconds, long nanos) {
    // The first element is the access time and the second the modification time; both are set
    // alike, and only the second is read back.
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return exact_entry(dir.path(), "t")->meta.modified;
  };
  EXPECT_EQ(meta_after(1'700'000'000, 123'999'999), 1'700'000'000'123u);
  // The epoch itself gives 0 as well, so it cannot be told apart from an unknown time.
  EXPECT_EQ(meta_after(0, 0), 0u);
  EXPECT_EQ(meta_after(-86'400, 500'000'000), 0u);
}

TEST_F(FilesTree, NewBrowseFolderChecksInOrder) {
  const auto sys = dir.path() / "System";
  std::filesystem::create_directories(sys / "Library");
  // Shares its first letters with "System" without lying inside it, so a plain prefix test would
  // wrongly refuse it.
  std::filesystem::create_directories(dir.path() / "Systems");
  std::filesystem::create_directories(dir.path() / "Docs");
  // Twenty equal entries are enough, since the limit looks only at the count.
  const std::vector<std::string> twenty(20, "/x");
  const auto message_of = [&](const std::filesystem::path& folder, const std::vector<std::string>& current) {
    auto got = check_new_browse_folder(folder, current, {sys}, std::filesystem::path("/"));
    return got ? std::string("ok") : got.error();
  };
  // The folder is missing and the list is full; getting the count message shows that the limit is
  // tested first.
  EXPECT_EQ(message_of(dir.path() / "missing", twenty), "둘러볼 폴더는 20개까지 더할 수 있습니다.");
  EXPECT_EQ(message_of(dir.path() / "missing", {}), "그 폴더를 찾을 수 없습니다.");
  EXPECT_EQ(message_of("/", {}), "디스크 전체는 더할 수 없습니다. 그 안의 폴더를 골라 주세요.");
  EXPECT_EQ(message_of(sys / "Library", {}), "시스템 폴더는 더할 수 없습니다.");
  EXPECT_EQ(message_of(dir.path() / "Systems", {}), "ok");
  // The stored text is in lower-cased key form and the picked one has a trailing slash; both
  // reduce to the same key, so it counts as a duplicate.
  const std::string listed = path_key(dir.path() / "Docs");
  EXPECT_EQ(message_of(dir.path() / "Docs/", {listed}), "이미 더한 폴더입니다.");
  // Without system folders or a disk root those two checks drop out. What comes back is the path
  // in its original case, not its key.
  EXPECT_EQ(*check_new_browse_folder(dir.path() / "Docs", {}, {}, std::nullopt),
            (dir.path() / "Docs").string());
}

}  // namespace
}  // namespace quillmere::files
