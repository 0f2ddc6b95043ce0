#include "core/files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quillmere::files {
namespace {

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
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].first, c.key) << c.folder;
    EXPECT_EQ(roots[0].second, std::filesystem::path(c.folder));
  }
}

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

class SetGate : public BrowseGate {
 public:
  explicit SetGate(std::set<std::filesystem::path> allowed) : allowed_(std::move(allowed)) {}
  bool allows(const std::filesystem::path& folder) override {
    asked.push_back(folder);
    return allowed_.contains(folder);
  }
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
  EXPECT_EQ(gate.asked.size(), 3u);
}

}  // namespace
}  // namespace quillmere::files
