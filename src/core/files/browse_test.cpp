/*
 * Builds small directory trees under a temporary home and checks what browse answers for them:
 * which paths resolve, what a listing shows, which files open and where an upload may go. The
 * fixture makes the folders before a test adds its own entries, then the test builds a Browse from
 * a list of roots and compares results or error reasons. The remaining tests need no tree: they
 * feed user-folder text to the root functions, run paths through the system folder check and
 * exercise the folder gate.
 */
#include "core/files/browse.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::browse {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the rows, so a comparison with the result also checks how they were sorted.
std::vector<std::string> names(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

// A home with a receive folder, Documents, a settings folder and a folder outside every root.
class BrowseTree : public ::testing::Test {
 protected:
  // Both secret files really exist, so a NotFound for one of them comes from a rule and not from
  // an absent file. The desktop folder is left out on purpose of standard(), which offers it as
  // the root missing on disk.
  BrowseTree() {
    fs::create_directories(receive);
    fs::create_directories(docs / "Work");
    fs::create_directories(settings);
    fs::create_directories(outside);
    test::write_text(settings / "devices.json", "secret");
    test::write_text(outside / "secret.txt", "secret");
  }
  // The receive folder goes first under its own key and the offered roots follow in their given
  // order, which the expected id lists rely on. The settings folder is passed as blocked, not as a
  // root.
  Browse browse(std::vector<Root> offered) const {
    std::vector<Root> roots{{std::string(kReceiveKey), receive}};
    roots.insert(roots.end(), offered.begin(), offered.end());
    return Browse(std::move(roots), {settings});
  }
  Browse standard() const { return browse({{"documents", docs}, {"desktop", home / "Desktop"}}); }
  // Reads the error without checking that there is one, so use it only on a result expected to
  // fail.
  static FileErrorReason reason(const auto& result) { return result.error(); }

  // Members are initialised in this order: home needs tmp, and the paths below need home. Moving
  // one above what it is built from would read an uninitialised member.
  test::TempDir tmp{"browse"};
  fs::path home = tmp.path();
  fs::path receive = receive_folder_in(home, "");
  fs::path docs = home / "Documents";
  fs::path settings = home / ".config" / "quillmere";
  fs::path outside = home / "outside";
};

TEST_F(BrowseTree, ResolveRefusals) {
  fs::create_directories(docs / ".hidden");
  test::write_text(docs / "file.txt", "x");
  fs::create_symlink(outside, docs / "out");
  fs::create_directories(docs / "Cafe\u0301");
  const Browse b = standard();
  EXPECT_EQ(reason(b.resolve_dir("nope", "")), FileErrorReason::NotAllowed);
  EXPECT_EQ(reason(b.resolve_dir("Documents", "")), FileErrorReason::NotAllowed);  // byte equality
  // The form of the path is judged before the disk: "Work/" is a BadName although Work exists.
  for (const char* bad : {"../etc", "/etc", "Work/", "Work//x", "a:b"}) {
    EXPECT_EQ(reason(b.resolve_dir("documents", bad)), FileErrorReason::BadName) << bad;
  }
  // Four of these name something real: a hidden folder, a plain file, a link leading outside, and
  // Work in another letter case. All get the same reason as a name that does not exist.
  for (const char* missing : {"x", "work", ".hidden", "file.txt", "out", "out/x", "Work/x"}) {
    EXPECT_EQ(reason(b.resolve_dir("documents", missing)), FileErrorReason::NotFound) << missing;
  }
  // The star unwraps only the result; what is compared is an optional path, empty for a root that
  // is missing on disk.
  EXPECT_EQ(*b.resolve_dir("documents", "Work"), docs / "Work");
  EXPECT_EQ(*b.resolve_dir("documents", "Caf\u00e9"), docs / "Cafe\u0301");  // on-disk spelling
  // A root missing on disk: nothing for the root itself, not_found below it.
  EXPECT_EQ(*b.resolve_dir("desktop", ""), std::nullopt);
  EXPECT_EQ(reason(b.resolve_dir("desktop", "x")), FileErrorReason::NotFound);
}

TEST_F(BrowseTree, TheSettingsFolderIsOutOfReachAlsoThroughLinks) {
  // A root that is a link to the settings folder, a root whose link leads to its parent, and a
  // root spelled with a different letter case.
  fs::create_symlink(settings, home / "linked-settings");
  // The link leads to .config, so the settings folder is reached as its child "quillmere", while
  // the root itself stays usable.
  fs::create_symlink(settings.parent_path(), home / "linked-config");
  const Browse b = browse({{"folder:s", home / "linked-settings"},
                           {"folder:c", home / "linked-config"},
                           {"folder:direct", settings},
                           {"folder:home", home}});
  EXPECT_EQ(reason(b.resolve_dir("folder:s", "")), FileErrorReason::NotFound);
  EXPECT_EQ(reason(b.list("folder:s", "")), FileErrorReason::NotFound);
  EXPECT_EQ(reason(b.open_get("folder:s", "", "devices.json")), FileErrorReason::NotFound);
  EXPECT_EQ(reason(b.resolve_dir("folder:direct", "")), FileErrorReason::NotFound);
  EXPECT_EQ(reason(b.resolve_dir("folder:c", "quillmere")), FileErrorReason::NotFound);
  const auto config = b.list("folder:c", "");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->dirs.empty());  // the settings folder is not listed through the link
  // Two rules meet here: .config is a hidden name, and the folder below it is blocked.
  EXPECT_EQ(reason(b.open_get("folder:home", ".config/quillmere", "devices.json")),
            FileErrorReason::NotFound);
  // Roots that are the settings folder, directly or by a link, drop out; roots that merely contain
  // it stay.
  const auto ids = b.ids();
  EXPECT_EQ(ids, (std::vector<std::string>{"quillmere", "folder:c", "folder:home"}));
  // Blocking follows links and covers what lies inside the folder, and a trailing slash makes no
  // difference. The parent is not blocked.
  EXPECT_TRUE(b.blocked(home / "linked-settings" / "devices.json"));
  EXPECT_TRUE(b.blocked(fs::path(settings.string() + "/")));
  EXPECT_FALSE(b.blocked(home / "linked-config"));
}

TEST_F(BrowseTree, ListingShowsFoldersAndFilesAPhoneMaySee) {
  fs::create_directories(docs / "b");
  fs::create_directories(docs / "A");
  fs::create_directories(docs / "a");
  fs::create_directories(docs / ".git");
  fs::create_directories(docs / "x.quillmere-part");
  test::write_text(docs / ".notes", "n");
  // The shortcut ending is matched in any letter case, but only as an ending: lnk.txt below must
  // still be listed.
  test::write_text(docs / "Shortcut.LNK", "l");
  test::write_text(docs / "lnk.txt", "t");
  test::write_text(docs / ".a.quillmere-part", "p");
  test::write_text(docs / "Cafe\u0301.txt", "c");
  test::write_text(docs / "\xff\xfe.bin", "bad name");
  // Both links point inside the same root, yet neither is listed: being a link is enough to be
  // left out.
  fs::create_symlink(docs / "lnk.txt", docs / "link-to-file");
  fs::create_symlink(docs / "a", docs / "link-to-folder");
  // A pipe is neither a folder nor a regular file, so it must appear in neither list.
  ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
  fs::remove_all(docs / "Work");
  const auto got = standard().list("documents", "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(names(got->dirs), (std::vector<std::string>{"A", "a", "b"}));
  std::vector<std::string> files = names(got->files);
  // Folder order is part of the check, file order is not, so the files are sorted before
  // comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Caf\u00e9.txt", "lnk.txt"}));
}

TEST_F(BrowseTree, ListingOfAMissingRootIsEmptyAndItsIdIsLeftOut) {
  const Browse b = standard();
  const auto got = b.list("desktop", "");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->dirs.empty() && got->files.empty());
  EXPECT_EQ(b.ids(), (std::vector<std::string>{"quillmere", "documents"}));
  fs::remove_all(receive);
  EXPECT_EQ(b.ids(), (std::vector<std::string>{"quillmere", "documents"}));  // named before it exists
}

TEST_F(BrowseTree, ListingCutsManyFoldersToOneReply) {
  // 207 long folder names and files after them: the folders fill the reply, one file still fits.
  for (int i = 0; i < 250; ++i) {
    // Starting at 1000 keeps every number at four digits, so each name is 200 bytes and name order
    // equals number order. The expected 207 folders and one file depend on these lengths: 43
    // folders and nine files are cut.
    const std::string number = std::to_string(1000 + i);
    fs::create_directories(docs / "Work" / (std::string(196, 'd') + number));
  }
  for (int i = 0; i < 10; ++i) test::write_text(docs / "Work" / ("ff00" + std::to_string(i)), "1234");
  const auto got = standard().list("documents", "Work");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dirs.size(), 207u);
  EXPECT_EQ(got->dirs.front().name, std::string(196, 'd') + "1000");
  EXPECT_EQ(got->files.size(), 1u);
}

TEST_F(BrowseTree, PutDirNamesTheReceiveFolderAsNone) {
  fs::create_directories(home / "Downloads");
  const Browse b = browse({{"downloads", home / "Downloads"}, {"documents", docs}});
  EXPECT_EQ(*b.put_dir("quillmere", ""), std::nullopt);
  // The receive folder reached through the download root also counts as none, so the session then
  // treats the upload like one without a target.
  EXPECT_EQ(*b.put_dir("downloads", "Quillmere"), std::nullopt);
  EXPECT_EQ(*b.put_dir("documents", "Work"), docs / "Work");
  EXPECT_EQ(reason(b.put_dir("documents", "none")), FileErrorReason::NotFound);
  fs::remove_all(docs);
  // Unlike resolve_dir, a missing root is an error here. An empty value means the receive folder
  // to the caller, so returning it would send the upload there instead.
  EXPECT_EQ(reason(b.put_dir("documents", "")), FileErrorReason::NotFound);
}

TEST_F(BrowseTree, OpenGetRefusesWhatAListingHides) {
  test::write_text(docs / "Work" / "plain.txt", "plain");
  test::write_text(docs / "Work" / ".hidden", "h");
  test::write_text(docs / "Work" / "x.lNk", "l");
  test::write_text(docs / "Work" / "Cafe\u0301.txt", "cafe");
  fs::create_symlink(outside / "secret.txt", docs / "Work" / "link.txt");
  const Browse b = standard();
  ASSERT_TRUE(b.open_get("documents", "Work", "plain.txt").ok());
  // The composed name finds the decomposed one on disk; 4 is the length of "cafe".
  EXPECT_EQ(b.open_get("documents", "Work", "Caf\u00e9.txt")->size(), 4u);
  for (const char* hidden : {".hidden", "x.lNk", "link.txt", "missing", "PLAIN.txt"}) {
    EXPECT_EQ(reason(b.open_get("documents", "Work", hidden)), FileErrorReason::NotFound) << hidden;
  }
  for (const char* bad : {"a:b", "..", "", "a/b", "x."}) {
    EXPECT_EQ(reason(b.open_get("documents", "Work", bad)), FileErrorReason::BadName) << bad;
  }
  EXPECT_EQ(reason(b.open_get("documents", "Work/..", "plain.txt")), FileErrorReason::BadName);
  // The explicit length 11 counts nine letters, the NUL and the x. Without it the string would end
  // at the NUL and name the existing plain.txt.
  const std::string with_nul("plain.txt\0x", 11);
  EXPECT_EQ(reason(b.open_get("documents", "Work", with_nul)), FileErrorReason::BadName);
  EXPECT_EQ(reason(b.list("documents", std::string("Work\0", 5))), FileErrorReason::BadName);
  EXPECT_EQ(reason(b.open_get("nope", "", "plain.txt")), FileErrorReason::NotAllowed);
}

TEST(DefaultRoots, XdgUserFoldersOrTheUsualNames) {
  const fs::path home = "/home/u";
  const std::string dirs =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/\ubc14\ud0d5\ud654\uba74\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/down \\\"loads\\\"\"\n"
      "XDG_MUSIC_DIR=\"$HOME/\"\n"
      "XDG_VIDEOS_DIR=\"relative/ignored\"\n";
  // Documents and pictures are not in the text and get their usual names, as does videos, whose
  // relative path is ignored. Music points at the home itself, which turns it off, so five roots
  // remain of the six that empty text gives.
  const std::vector<Root> want{{"desktop", home / "\ubc14\ud0d5\ud654\uba74"},
                               {"documents", home / "Documents"},
                               {"downloads", "/data/down \"loads\""},
                               {"pictures", home / "Pictures"},
                               {"videos", home / "Videos"}};
  EXPECT_EQ(roots_in(home, dirs), want);
  EXPECT_EQ(roots_in(home, "").size(), 6u);
  // The receive folder lies in the download folder the file names; without one, or with the
  // download folder turned off, in the usual one.
  EXPECT_EQ(receive_folder_in(home, dirs), "/data/down \"loads\"/Quillmere");
  EXPECT_EQ(receive_folder_in(home, "XDG_DOWNLOAD_DIR=\"$HOME/\ub2e4\uc6b4\ub85c\ub4dc\"\n"),
            home / "\ub2e4\uc6b4\ub85c\ub4dc" / "Quillmere");
  EXPECT_EQ(receive_folder_in(home, ""), "/home/u/Downloads/Quillmere");
  EXPECT_EQ(receive_folder_in(home, "XDG_DOWNLOAD_DIR=\"$HOME\"\n"), "/home/u/Downloads/Quillmere");
}

TEST(SystemFolders, AreRefusedAsBrowseFoldersWithAllTheyHoldWhileUserFoldersAreNot) {
  struct Case {
    const char* folder;
    bool refused;
  };
  // Paths are compared by whole components after dots and double slashes are resolved: /tmp/../etc
  // counts as /etc, while /etc2 and /usrdata only share leading letters with a system folder.
  const Case cases[] = {
      {"/usr", true},           {"/usr/share/doc", true},   {"/etc", true},       {"/etc/", true},
      {"/boot", true},          {"/dev/shm", true},         {"/proc/self", true}, {"/sys", true},
      {"/run/user/1000", true}, {"/var/lib", true},         {"/bin", true},       {"/sbin", true},
      {"/lib", true},           {"/lib64", true},           {"/lib32", true},     {"/srv/www", true},
      {"/opt/app", true},       {"/snap/bin", true},        {"/tmp/../etc", true}, {"//usr/lib", true},
      {"/home/u", false},       {"/home/u/usr", false},     {"/media/u/disk", false},
      {"/mnt/data", false},     {"/tmp/x", false},          {"/usrdata", false},  {"/library", false},
      {"/etc2", false},         {"/home/u/../v", false},
  };
  for (const Case& c : cases) {
    // Refused or not before the folder's existence is asked: none of these need exist here.
    const auto checked = files::check_new_browse_folder(c.folder, {}, system_folders(), fs::path("/"));
    // Only this exact message counts as refused. An allowed folder that does not exist here may
    // fail with another error and still pass as not refused.
    const bool refused = !checked && checked.error() == "시스템 폴더는 더할 수 없습니다.";
    EXPECT_EQ(refused, c.refused) << c.folder << ": " << (checked ? *checked : checked.error());
  }
}

// Unmarked folders are denied, a mark covers that one path and not its subfolders, and a later
// mark replaces the earlier one.
TEST(FolderGate, AllowsWhatWasMarkedReadable) {
  FolderGate gate;
  EXPECT_FALSE(gate.allows("/a"));
  gate.mark("/a", true);
  EXPECT_TRUE(gate.allows("/a"));
  EXPECT_FALSE(gate.allows("/a/b"));
  gate.mark("/a", false);
  EXPECT_FALSE(gate.allows("/a"));
}

}  // namespace
}  // namespace quillmere::browse
